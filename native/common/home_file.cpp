// The files of the home folder, opened through the judged way and judged on
// the descriptor opened (see torvel/home_file.hpp).
#include "torvel/home_file.hpp"
#include "torvel/publish.hpp"

#include "torvel/common.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace torvel {

namespace {

// The path of the entry `name` in the folder `dir`.
std::string joined(const std::string& dir, const std::string& name) {
    // A folder of "/" adds nothing, so "/" and "a" give "/a", not "//a".
    return (dir == "/" ? std::string() : dir) + "/" + name;
}

// The wordings of a file's refusals: its own, and that of the folder that
// holds it, or of the way to that folder.
RefusalWording file_wording(const std::string& path) { return {"Cannot use the file " + path + ": ", ""}; }

// The setting named here ends the folder's refusals with the advice to use another one. The file's
// own wording leaves it empty, and unfit_file_text then ends with a plain full stop.
RefusalWording folder_wording(const std::string& path, const std::string& dir) {
    return {"Cannot use the file " + path + " in the folder " + dir + ": ", "TORVEL_HOME"};
}

// Turns the verdict of write_verdict into a file's fault. That check never reports Owner itself,
// as judge_file has compared the owner before it, but the case keeps the mapping complete.
FileFault write_fault(FolderFault fault) {
    switch (fault) {
        case FolderFault::OthersWrite:
            return FileFault::OthersWrite;
        case FolderFault::GroupWrite:
            return FileFault::GroupWrite;
        case FolderFault::Acl:
            return FileFault::AclWrite;
        case FolderFault::Owner:
            return FileFault::Owner;
        case FolderFault::None:
            break;
    }
    return FileFault::None;
}

}  // namespace

// Checks the owner, then who may write, then, for a secret, who may read; the first fault found is
// the one reported. `st` must come from fstat on `fd`, since the ACL is read through the
// descriptor and both must tell of the same file. When a check cannot be made, `err` is set and
// the fault stays None, so a caller must look at `err` before it takes the result as fit.
FileUnfit judge_file(int fd, const struct stat& st, HomeFileKind kind, int& err) {
    FileUnfit out;
    out.st = st;
    const uid_t me = ::geteuid();
    // A file of root's passes as well as one of the account's own.
    if (st.st_uid != me && st.st_uid != 0) {
        out.fault = FileFault::Owner;
        return out;
    }
    FolderVerdict writers = write_verdict(fd, st);
    if (writers.err) {
        err = writers.err;
        return out;
    }
    if (writers) {
        out.fault = write_fault(writers.fault);
        out.grants = std::move(writers.grants);
        return out;
    }
    // A plain file may be read by anyone, so its judging ends here.
    if (kind != HomeFileKind::Secret) return out;
    ReadVerdict readers = read_verdict(fd, st);
    if (readers.err) {
        err = readers.err;
        return out;
    }
    // Reading is judged more strictly than writing: read_verdict makes no exception for the
    // account's private group. A plain file of mode 0660 passes when its group is that private
    // one, while a secret of mode 0640 is refused with GroupRead whatever its group is.
    if (readers.others) {
        out.fault = FileFault::OthersRead;
    } else if (readers.group) {
        out.fault = FileFault::GroupRead;
    } else if (!readers.grants.empty()) {
        out.fault = FileFault::AclRead;
        out.grants = std::move(readers.grants);
    }
    return out;
}

// Puts together the message for one fault: the wording's head, what is wrong with `subject`, and
// the commands that mend it. `entry` is the path the commands act on, which differs from the
// subject once a link was followed. A given `move` replaces the default names and phrase of the
// `mv` command. The result is empty for a fault of None.
std::string unfit_file_text(const RefusalWording& wording, const std::string& subject, const std::string& entry,
                            const FileUnfit& unfit, HomeFileKind kind, bool through_link,
                            const std::optional<AsideMove>& move) {
    const struct stat& st = unfit.st;
    const std::string me = std::to_string(::geteuid()), uid = std::to_string(st.st_uid);
    const std::string gid = std::to_string(st.st_gid), mode = mode_text(st.st_mode);
    const std::string quoted = shell_quoted(entry);
    // aside_path looks in the file system for a name not yet taken: "/h/key" is moved to
    // "/h/key.moved-aside", or to "/h/key.moved-aside-2" when the first exists. Through a link it
    // is the link that moves, since `entry` names the link and not its target.
    const AsideMove moved = move ? *move : AsideMove{entry, aside_path(entry), through_link ? "the link" : "it", ""};
    const std::string mv = "`mv " + shell_quoted(moved.from) + " " + shell_quoted(moved.to) + "`" + moved.as_owner;
    const std::string& what = moved.what;
    const std::string end = wording.setting.empty() ? std::string(".") : or_another(wording);
    const std::string acl_of = subject == "it" ? std::string("its ACL") : "the ACL of " + subject;
    // What another account could write to, or owns, may hold what that
    // account chose, and it may still hold it open to write to it later:
    // neither a chmod nor a chown takes that hold away. It is moved aside
    // and written anew.
    const std::string held = rewrite_file_mend(moved.from, moved.to, what, moved.as_owner, end);
    // A secret that others may have read, or written, is no longer this
    // account's alone whatever its mode becomes: it is made anew.
    const std::string remade = " Others may know it: remove it with `rm " + quoted +
                               "`, and a new one is made when one is next needed (solver certificates signed with "
                               "the old one then no longer verify)" +
                               end;
    // Faults that both kinds can have choose their mend here. The read faults below take `remade`
    // directly, because judge_file finds them for secrets alone.
    const std::string& mend = kind == HomeFileKind::Secret ? remade : held;
    const std::string& head = wording.head;
    switch (unfit.fault) {
        case FileFault::NotFile:
            return head + subject + " is " + file_kind(st.st_mode) + ", not a regular file. Move " + what +
                   " aside with " + mv + end;
        case FileFault::Owner:
            return head + subject + " is owned by uid " + uid + ", not by this account (uid " + me +
                   "), so that account may change it." + mend;
        case FileFault::OthersWrite:
            return head + "others may write to " + subject + " (mode " + mode + ")." + mend;
        case FileFault::GroupWrite:
            return head + "the group " + group_text(st.st_gid) + " (gid " + gid + ") may write to " + subject +
                   " (mode " + mode + "), and that group is not this account's alone." + mend;
        case FileFault::AclWrite:
            return head + acl_of + " lets others write to it (" + grants_text(unfit.grants).first + ")." + mend;
        case FileFault::OthersRead:
            return head + "others may read " + subject + " (mode " + mode + "), which holds a secret." + remade;
        case FileFault::GroupRead:
            return head + "the group " + group_text(st.st_gid) + " (gid " + gid + ") may read " + subject +
                   " (mode " + mode + "), which holds a secret." + remade;
        case FileFault::AclRead:
            return head + acl_of + " lets others read it (" + grants_text(unfit.grants).first +
                   "), and it holds a secret." + remade;
        case FileFault::LinkOwner:
            return head + subject + " is a symbolic link owned by uid " + uid + ", which is neither this account (uid " +
                   me + ") nor root, so that account may replace it. Move the link aside with " + mv + end;
        case FileFault::None:
            break;
    }
    return {};
}

// Ends in one of four ways: an open judged descriptor in `fd`, `missing`, a `refusal` text, or
// `err` with the path it concerns. The callers run it with the GIL released, so it must not touch
// Python; that is why it takes `absolute` ready made and returns its failures instead of raising
// them.
HomeFile open_home_file(const std::string& path, const std::string& absolute, HomeFileOpen how, HomeFileKind kind,
                        bool make_folders) {
    HomeFile out;
    // `err` is passed by value, so an errno given here is kept even if the close changes errno.
    // `out` is moved away, so each call has to be returned at once.
    auto fail = [&](int err, const std::string& at) {
        out.fd.close();
        out.err = err;
        out.err_path = at;
        return std::move(out);
    };
    const RefusalWording wording = file_wording(path);
    const PathParts parts = split_path(path);
    if (parts.base.empty() || parts.base == "." || parts.base == "..") return fail(EISDIR, path);
    const std::string dir_absolute = split_path(absolute).dir;

    HomeWay way = open_home_way(parts.dir, dir_absolute, make_folders, folder_wording(path, parts.dir));
    // Marked apart from a refusal of the file itself, so that read_home_file can treat a refused
    // folder as one without the file.
    if (!way.refusal.empty()) {
        out.refusal = std::move(way.refusal);
        out.folder_refused = true;
        return out;
    }
    // For a reader, a folder that is not there means a file that is not there. A call that creates
    // gets the error instead.
    if (way.fd < 0) {
        if (way.err == ENOENT && how == HomeFileOpen::Read) {
            out.missing = true;
            return out;
        }
        return fail(way.err, way.err_path);
    }
    // From here on the entry is looked up by name in this open folder and not by its path, so
    // renaming a folder on the way cannot lead the later steps elsewhere.
    out.dir = Descriptor(way.fd);
    out.name = parts.base;

    // What is judged as the text goes on, and where it is.
    std::string subject = "it", at_path = path;
    bool through_link = false;
    int links = 0, changes = 0;
    const uid_t me = ::geteuid();
    // The text always gets `path` as the entry to mend, while `subject` tells what was found
    // unfit, which may be a link's target.
    auto refuse = [&](FileUnfit unfit) {
        out.refusal = unfit_file_text(wording, subject, path, unfit, kind, through_link);
        return std::move(out);
    };
    auto refuse_link = [&](const std::string& target, const std::string& why) {
        out.refusal = wording.head + subject + " is a symbolic link to " +
                      target + why + " Move the link aside with `mv " + shell_quoted(path) + " " +
                      shell_quoted(aside_path(path)) + "`.";
        return std::move(out);
    };
    // Each round looks at the entry, then follows one link or tries to open a file. Followed links
    // and entries that changed between look and open are counted apart, so both a ring of links
    // and an entry that is swapped again and again come to an end.
    for (;;) {
        if (changes > kEntryAttempts) {
            out.refusal = wording.head + subject + " keeps changing while it is opened; another account keeps "
                                                   "changing it.";
            return out;
        }
        struct stat st {};
        // The link itself is looked at, not what it names, so that its owner can be judged before
        // it is followed.
        const bool there = ::fstatat(out.dir.fd, out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno != ENOENT) return fail(errno, at_path);
        // This also holds after a link: a dangling link reads as a missing file. With Create the
        // round goes on, and the open below makes the file that the link names.
        if (!there && how == HomeFileOpen::Read) {
            out.missing = true;
            return out;
        }
        if (there && S_ISLNK(st.st_mode)) {
            if (st.st_uid != me && st.st_uid != 0) return refuse({FileFault::LinkOwner, st, {}});
            if (++links > kMaxLinks) return fail(ELOOP, path);
            int err = 0;
            const std::string target = read_link_at(out.dir.fd, out.name, err);
            if (err) return fail(err, at_path);
            // A relative link names its target from the folder that holds it.
            const std::string here = through_link ? split_path(at_path).dir : dir_absolute;
            const std::string full = !target.empty() && target.front() == '/' ? target : joined(here, target);
            const PathParts next = split_path(full);
            if (next.base.empty() || next.base == "." || next.base == "..")
                return refuse_link(target, ", which does not name a file.");
            // The way to what it names, walked and judged as the home's is;
            // its refusal follows the subject, without a head of its own.
            HomeWay next_way = open_home_way(next.dir, next.dir, false, {std::string(), "TORVEL_HOME"}, true);
            if (!next_way.refusal.empty()) return refuse_link(target, "; " + next_way.refusal);
            if (next_way.fd < 0) {
                if (next_way.err == ENOENT && how == HomeFileOpen::Read) {
                    out.missing = true;
                    return out;
                }
                return refuse_link(target, ", which cannot be followed (" + std::string(std::strerror(next_way.err)) +
                                               ": " + next_way.err_path + ").");
            }
            out.dir = Descriptor(next_way.fd);
            out.name = next.base;
            // Later messages speak of the target, while their commands still act on the link at
            // `path`.
            at_path = full;
            subject = "its target " + full;
            through_link = true;
            continue;
        }
        // Nothing but a regular file is ever opened: a pipe or a device is
        // refused by its look.
        if (there && !S_ISREG(st.st_mode)) return refuse({FileFault::NotFile, st, {}});
        // The entry may have been swapped since the look. O_NOFOLLOW makes a link fail with ELOOP,
        // O_NONBLOCK keeps a pipe from holding up the open, and O_NOCTTY keeps a terminal from
        // becoming the controlling one.
        int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        // Without O_TRUNC or O_EXCL, Create opens an existing file with its content kept. The mode
        // 0600 counts only for a file made by this call.
        flags |= how == HomeFileOpen::Read ? O_RDONLY : (O_RDWR | O_CREAT);
        const int fd = ::openat(out.dir.fd, out.name.c_str(), flags, 0600);
        if (fd < 0) {
            // Swapped since the look (removed, made, or a link put there):
            // looked at again.
            if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EEXIST) {
                ++changes;
                continue;
            }
            return fail(errno, at_path);
        }
        out.fd = Descriptor(fd);
        // Fills `st` anew from the descriptor, so the checks below judge the file that was opened,
        // not the one seen before.
        if (::fstat(fd, &st) != 0) return fail(errno, at_path);
        if (!S_ISREG(st.st_mode)) {
            out.fd.close();
            ++changes;
            continue;
        }
        int err = 0;
        FileUnfit unfit = judge_file(fd, st, kind, err);
        // Has to come before the look at `unfit`, which shows no fault when the judging failed.
        if (err) return fail(err, at_path);
        if (unfit) {
            out.fd.close();
            return refuse(std::move(unfit));
        }
        // O_NONBLOCK was needed for the open alone. Only that flag is cleared, so the caller gets
        // a descriptor that blocks as usual and keeps its other status flags.
        const int now = ::fcntl(fd, F_GETFL);
        if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) return fail(errno, at_path);
        return out;
    }
}

// Calls Python for the working directory, so the GIL must be held. With "/w" as the working
// directory, "x/y" becomes "/w/x/y". The text is only joined: "." and ".." stay in it, and links
// are not resolved.
std::string path_from_root(const std::string& text) {
    if (!text.empty() && text.front() == '/') return text;
    return std::string(py::bytes(py::module_::import("os").attr("getcwdb")())) + "/" + text;
}

namespace {

// The path as the file system takes it (os.fsencode).
std::string fs_bytes(py::handle path) {
    return std::string(py::bytes(py::module_::import("os").attr("fsencode")(path)));
}

// The text may hold path bytes that are not valid in the file system's encoding, so it is decoded
// as Python decodes file names. The exception gets the message as its single argument, which
// leaves its errno None; home_file_refused depends on that.
[[noreturn]] void raise_permission(const std::string& text) {
    PyObject* message = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message == nullptr) throw py::error_already_set();
    PyErr_SetObject(PyExc_PermissionError, message);
    Py_DECREF(message);
    throw py::error_already_set();
}

}  // namespace

// To be called with the GIL held, and only for a failure, as it raises in every case. A refusal
// goes before an error number, and EIO stands in when neither was recorded.
void raise_home_file(const HomeFile& file, const std::string& shown) {
    if (!file.refusal.empty()) raise_permission(file.refusal);
    raise_os_error(file.err ? file.err : EIO, file.err_path.empty() ? shown : file.err_path);
}

// Gives nothing when the file is missing and, unless `refuse_folder` is set, also when its folder
// is refused. A refusal of the file itself is raised either way.
std::optional<std::string> read_home_file(py::handle path, HomeFileKind kind, bool refuse_folder) {
    const std::string shown = fs_bytes(path);
    const std::string absolute = path_from_root(shown);
    HomeFile file;
    std::string data;
    int err = 0;
    {
        // The file work runs without the GIL, and both descriptors are closed before it is taken
        // back. Errors are only noted in here, since raising needs the GIL.
        py::gil_scoped_release release;
        file = open_home_file(shown, absolute, HomeFileOpen::Read, kind, false);
        if (file.fd.fd >= 0) err = read_to_end(file.fd.fd, data);
        file.fd.close();
        file.dir.close();
    }
    // Must stand before the next check: a refused folder also sets `refusal`, which would be
    // raised there.
    if (file.missing || (file.folder_refused && !refuse_folder)) return std::nullopt;
    if (!file.refusal.empty() || file.err) raise_home_file(file, shown);
    if (err) raise_os_error(err, shown);
    return data;
}

// Judges the way to the folder and makes the folders missing on it, but neither opens nor judges a
// file already at `path`. Failures are gathered in `failed` and raised once the GIL is held again.
void replace_home_file(py::handle path, std::string_view data, mode_t mode) {
    const std::string shown = fs_bytes(path);
    const std::string absolute = path_from_root(shown);
    const PathParts parts = split_path(shown);
    HomeFile failed;
    {
        py::gil_scoped_release release;
        auto fail = [&](int err, const std::string& at) {
            failed.err = err;
            failed.err_path = at;
        };
        HomeWay way = open_home_way(parts.dir, split_path(absolute).dir, true, folder_wording(shown, parts.dir));
        if (!way.refusal.empty()) {
            failed.refusal = std::move(way.refusal);
        } else if (way.fd < 0) {
            // The name is checked only after the way was opened, so missing folders may have been
            // made by the time EISDIR is reported. No Descriptor owns the folder yet in that
            // branch, so it is closed by hand.
            fail(way.err, way.err_path);
        } else if (parts.base.empty() || parts.base == "." || parts.base == "..") {
            ::close(way.fd);
            fail(EISDIR, shown);
        } else {
            Descriptor dir(way.fd);
            if (const int err = replace_at(dir.fd, parts.base, data, "." + parts.base + ".", mode)) fail(err, shown);
        }
    }
    if (!failed.refusal.empty() || failed.err) raise_home_file(failed, shown);
}

// Removes the entry `name` from the folder that holds `path`, and leaves `path` itself alone. A
// folder or entry that is not there counts as success, so the call may be repeated.
void remove_beside_home_file(py::handle path, const std::string& name) {
    const std::string shown = fs_bytes(path);
    const std::string absolute = path_from_root(shown);
    const PathParts parts = split_path(shown);
    HomeFile failed;
    {
        py::gil_scoped_release release;
        HomeWay way = open_home_way(parts.dir, split_path(absolute).dir, false, folder_wording(shown, parts.dir));
        if (!way.refusal.empty()) {
            failed.refusal = std::move(way.refusal);
        } else if (way.fd < 0) {
            if (way.err != ENOENT) {
                failed.err = way.err;
                failed.err_path = way.err_path;
            }
        } else {
            if (::unlinkat(way.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                // Noted before the folder is closed below, as that close could change errno.
                failed.err = errno;
                failed.err_path = joined(parts.dir, name);
            }
            ::close(way.fd);
        }
    }
    if (!failed.refusal.empty() || failed.err) raise_home_file(failed, shown);
}

// Makes the lock file and its folders when missing, then waits until the lock is free. The wait
// runs without the GIL; otherwise a thread of this process that holds the lock could not run to
// give it back. Each lock opens the file for itself, so two of them in one process exclude each
// other too.
HomeFileLock::HomeFileLock(py::handle path) {
    const std::string shown = fs_bytes(path);
    const std::string absolute = path_from_root(shown);
    HomeFile file;
    int err = 0;
    {
        py::gil_scoped_release release;
        file = open_home_file(shown, absolute, HomeFileOpen::Create, HomeFileKind::Plain, true);
        file.dir.close();
        if (file.fd.fd >= 0) {
            while (::flock(file.fd.fd, LOCK_EX) != 0) {
                // A signal only interrupts the wait, which then starts again.
                if (errno == EINTR) continue;
                err = errno;
                file.fd.close();
                break;
            }
        }
    }
    // Checked first, because a failed flock leaves nothing in `file`, and raise_home_file would
    // then report EIO in place of the real error.
    if (err) raise_os_error(err, shown);
    if (file.fd.fd < 0) raise_home_file(file, shown);
    // The descriptor passes to this object. If `file` still owned it, its end would close the
    // descriptor and drop the lock.
    fd_ = file.fd.release();
}

HomeFileLock::~HomeFileLock() {
    // The explicit unlock frees the lock even while a forked child still shares the open file;
    // closing this descriptor alone would not.
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

// Tells a refusal by raise_permission from a PermissionError of the system: one raised for EACCES
// carries that number in errno, a refusal has None there.
bool home_file_refused(py::error_already_set& e) {
    return e.matches(PyExc_PermissionError) && e.value().attr("errno").is_none();
}

}  // namespace torvel
