// What the home folder holds, and the folders beside it: before the start
// makes or starts anything, each entry of the home that the system reads or
// writes (the signing secret, the registry files, the user
// settings, the version marker, the log folder's files and the work folder)
// must be the account's (or root's), a regular file or a folder, and
// writable by no one else; the signing secret readable by no one else
// either. (The gateway token is judged, by a stricter rule, by the one reader
// of it that the start and the clients share, before anything is made.) A home folder of the account's alone is not enough: what
// another account left in it before it became so stays that account's, and
// a file of the owner's that others may write lets them choose the code
// that runs the owner's cases. A symbolic link is followed only where the
// whole way to what it names is judged as the way to the home is.
//
// The work root and a log folder elsewhere (TORVEL_WORK_ROOT,
// TORVEL_LOG_DIR) are walked and judged as the home folder is, and made for
// the account alone when missing.
//
// Every mend printed here, pasted as printed, leads to a start: what is
// moved aside goes to a name that nothing holds yet and that the start does
// not judge (beside it in the home; out of a log folder, whose every entry
// is judged, into the folder that holds it). A file that others could write
// to is moved aside and written anew, never only `chmod`ed: `chmod` leaves
// in it what they wrote, and a descriptor they hold open for writing.
#include "gateway_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace torvel::gateway_control {

namespace {

// What an entry must be.
enum class Kind {
    File,    // a regular file
    Folder,  // a folder
    Any,     // a file of the log folder: its owner and writers are judged,
             // and what it is only where the system opens it
};

struct Entry {
    const char* name;
    Kind kind;
    bool secret;  // readable by no one else either
};

constexpr Entry kHomeFiles[] = {
    {".signing-secret", Kind::File, true},
    {"solvers-registry.yaml", Kind::File, false},
    {"registry-mirror.yaml", Kind::File, false},
    {"config.yaml", Kind::File, false},
    {".version", Kind::File, false},
};

constexpr const char* kWorkName = "work";

// `path` with its trailing slashes dropped, split into the folder that holds
// it ("" where the path names none) and its last name.
std::pair<std::string, std::string> split_last(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Where what is unfit in the folder being judged is moved aside to. In the
// home, beside it: the start judges only the names it reads or writes. Out
// of a log folder, every entry of which is judged, into the folder that holds
// it, as "<log folder>-<entry>.moved-aside"; where an entry cannot leave that
// way (a folder of another account's, which only a rename within its own
// folder may move without the right to write to it, or a folder that holds
// the log folder on another file system), the log folder itself is moved
// aside, and the start makes a new one.
struct Aside {
    bool out = false;      // a log folder: entries leave it
    std::string folder;    // its path as printed
    std::string parent;    // the folder that holds it, as printed ("" none)
    std::string parent_absolute;
    std::string name;      // the judged folder's own name
    bool same_device = true;
    std::string as_owner;  // " as root" where only root may add to the parent
};

Aside log_aside(int dir, const std::string& dir_path, const std::string& dir_absolute) {
    Aside aside;
    aside.out = true;
    aside.folder = dir_path;
    aside.parent = split_last(dir_path).first;
    auto [parent_absolute, name] = split_last(dir_absolute);
    aside.parent_absolute = parent_absolute;
    aside.name = name;
    struct stat here {}, there {};
    if (::fstat(dir, &here) == 0 && ::stat(parent_absolute.c_str(), &there) == 0)
        aside.same_device = here.st_dev == there.st_dev;
    if (::geteuid() != 0 && ::faccessat(AT_FDCWD, parent_absolute.c_str(), W_OK, AT_EACCESS) != 0)
        aside.as_owner = " as root";
    return aside;
}

// The path `name` in the folder printed as `folder`.
std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return (folder == "/" ? "" : folder) + "/" + name;
}

// The entry `name` of the folder `dir` opened without following a link, to
// be looked at only; -1 with errno set when it cannot be.
int open_to_look(int dir, const char* name) {
#ifdef O_PATH
    return ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
    return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
}

class Judge {
public:
    explicit Judge(RefusalWording wording, Aside aside = {}) : wording_(std::move(wording)), aside_(std::move(aside)) {}

    EntryJudgment out;

    // Judges the entry `name` of the open folder `dir` (its path `dir_path`,
    // and `dir_absolute` from the root, to follow relative links).
    void entry(int dir, const std::string& dir_path, const std::string& dir_absolute, const char* name, Kind kind,
               bool secret) {
        const std::string path = (dir_path == "/" ? "" : dir_path) + "/" + name;
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail(errno, path);
            return;
        }
        at_ = {dir, dir_path, path, name, S_ISDIR(st.st_mode)};
        const std::string subject = "its entry " + path;
        if (S_ISLNK(st.st_mode)) {
            link(dir, dir_absolute, name, path, st, kind, secret);
            return;
        }
        end(dir, name, subject, path, path, st, kind, secret);
    }

private:
    RefusalWording wording_;
    Aside aside_;

    // The entry being judged: in the folder `dir` (its path), at `path`.
    struct At {
        int dir = -1;
        std::string dir_path, path, name;
        bool folder = false;
    } at_;

    // How the entry being judged is moved aside: `from` to `to`, what is
    // moved named as `what`, followed by `as_owner`.
    struct Move {
        std::string from, to, what, as_owner;
    };

    Move move_of(const char* what) const {
        if (!aside_.out)
            return {at_.path, in_folder(at_.dir_path, free_aside_name(at_.dir, at_.dir_path, at_.name)), what, ""};
        if (!at_.folder && aside_.same_device)
            return {at_.path,
                    in_folder(aside_.parent,
                              free_aside_name(AT_FDCWD, aside_.parent_absolute, aside_.name + "-" + at_.name)),
                    what, aside_.as_owner};
        return {aside_.folder, in_folder(aside_.parent, free_aside_name(AT_FDCWD, aside_.parent_absolute, aside_.name)),
                "the log folder", aside_.as_owner};
    }

    static std::string command(const Move& move) {
        return "`mv " + shell_quoted(move.from) + " " + shell_quoted(move.to) + "`" + move.as_owner;
    }

    void fail(int err, const std::string& path) {
        out.err = err;
        out.err_path = path;
    }

    void refuse(const std::string& why) { out.refusal = wording_.head + why; }

    std::string move_aside(const char* what) const {
        const Move move = move_of(what);
        return " Move " + move.what + " aside with " + command(move) + or_another(wording_);
    }

    // The refusal of the file `subject` (the home's entry `entry`, or what
    // it leads to) for `unfit`, worded as the readers of the home's files
    // word it, with this judgment's move aside.
    void refuse_file(const std::string& subject, const std::string& entry, const FileUnfit& unfit, bool secret,
                     const char* what) {
        const Move move = move_of(what);
        out.refusal = unfit_file_text(wording_, subject, entry, unfit, secret ? HomeFileKind::Secret : HomeFileKind::Plain,
                                      false, AsideMove{move.from, move.to, move.what, move.as_owner});
    }

    // The symbolic link `name` in `dir` (its path `path`, its lstat `st`).
    void link(int dir, const std::string& dir_absolute, const char* name, const std::string& path,
              const struct stat& st, Kind kind, bool secret) {
        const uid_t me = ::geteuid();
        if (st.st_uid != me && st.st_uid != 0) {
            refuse("its entry " + path + " is a symbolic link owned by uid " + std::to_string(st.st_uid) +
                   ", which is neither this account (uid " + std::to_string(me) +
                   ") nor root, so that account may replace it." + move_aside("the link"));
            return;
        }
        int err = 0;
        const std::string target = read_link_at(dir, name, err);
        if (err) return fail(err, path);
        const std::string absolute = !target.empty() && target.front() == '/' ? target : dir_absolute + "/" + target;
        const std::string subject = "its entry " + path + " is a symbolic link to " + target;
        // The way to what it names, walked and judged as the home's is: a
        // folder there is judged as the home folder itself, and the walk
        // stops at anything else, once the folder holding it is judged. Its
        // refusal follows the subject, without a head of its own.
        HomeWay way = open_home_way(absolute, absolute, false, {std::string(), wording_.setting});
        if (!way.refusal.empty()) {
            const Move move = move_of("the link");
            refuse(subject + "; " + way.refusal + " Or move " + move.what + " aside with " + command(move) + ".");
            return;
        }
        if (way.fd >= 0) {
            ::close(way.fd);
            if (kind == Kind::File)
                refuse(subject + ", a folder, not a regular file." + move_aside("the link"));
            return;
        }
        if (way.err != ENOTDIR) {
            // Where nothing can be followed to, nothing is written through
            // it either; the log is opened only when it leads to a file.
            if (kind == Kind::Any && (way.err == ENOENT || way.err == ELOOP)) return;
            refuse(subject + ", which cannot be followed (" + std::strerror(way.err) + ": " + way.err_path + ")." +
                   move_aside("the link"));
            return;
        }
        // What the way ends at, in a folder judged so that no one else may
        // replace it.
        struct stat end_st {};
        if (::lstat(way.err_path.c_str(), &end_st) != 0) {
            if (errno == ENOENT && kind == Kind::Any) return;
            return fail(errno, way.err_path);
        }
        end(AT_FDCWD, way.err_path.c_str(), "the target " + way.err_path + " of its entry " + path,
            way.err_path, path, end_st, kind, secret, /*through_link=*/true);
    }

    // The entry that is no link (or that a link leads to): `at` in `dir`, its
    // stat `st`, named in the refusal as `subject`; `real` is its own path,
    // `entry` the home's entry that leads to it.
    void end(int dir, const char* at, const std::string& subject, const std::string& real, const std::string& entry,
             const struct stat& st, Kind kind, bool secret, bool through_link = false) {
        const char* what = through_link ? "the link" : "it";
        const bool file = S_ISREG(st.st_mode), folder = S_ISDIR(st.st_mode);
        if (kind == Kind::File && !file) return refuse_file(subject, entry, {FileFault::NotFile, st, {}}, secret, what);
        if (kind == Kind::Folder && !folder) {
            refuse(subject + " is " + file_kind(st.st_mode) + ", not a folder." + move_aside(what));
            return;
        }
        const uid_t me = ::geteuid();
        if (st.st_uid != me && st.st_uid != 0) {
            // A file that the system reads is worded as its readers word it;
            // another account's file in a log folder is only moved away.
            if (file && kind == Kind::File) return refuse_file(subject, entry, {FileFault::Owner, st, {}}, secret, what);
            refuse(subject + " is owned by uid " + std::to_string(st.st_uid) + ", not by this account (uid " +
                   std::to_string(me) + "), so that account may change it." + move_aside(what));
            return;
        }
        // Only what the system reads or writes as a file or a folder is
        // judged further.
        if (!file && !folder) return;
        const int fd = open_to_look(dir, at);
        if (fd < 0) {
            if (errno == ENOENT) return;
            return fail(errno, real);
        }
        struct stat now {};
        int err = ::fstat(fd, &now) == 0 ? 0 : errno;
        if (file) {
            // A file is judged, and worded, as its readers judge it when
            // they open it.
            FileUnfit unfit;
            if (!err) unfit = judge_file(fd, now, secret ? HomeFileKind::Secret : HomeFileKind::Plain, err);
            ::close(fd);
            if (err) return fail(err, real);
            if (unfit) refuse_file(subject, entry, unfit, secret, what);
            return;
        }
        FolderVerdict writers;
        if (!err) {
            writers = write_verdict(fd, now);
            err = writers.err;
        }
        ::close(fd);
        if (err) return fail(err, real);
        // A folder is mended by its mode; only its owner may mend a folder
        // of root's.
        const std::string quoted = shell_quoted(real), mode = mode_text(now.st_mode);
        const std::string as_owner = now.st_uid == 0 && me != 0 ? " as root" : "";
        const std::string own_mend =
            " Make it this account's alone with `chmod go-w " + quoted + "`" + as_owner + or_another(wording_);
        switch (writers.fault) {
            case FolderFault::OthersWrite:
                refuse("others may write to " + subject + " (mode " + mode + ")." + own_mend);
                return;
            case FolderFault::GroupWrite: {
                const std::string gid = std::to_string(now.st_gid);
                refuse("the group " + group_text(now.st_gid) + " (gid " + gid + ") may write to " + subject + " (mode " +
                       mode + "), and that group is not this account's alone." + own_mend);
                return;
            }
            case FolderFault::Acl:
                refuse("the ACL of " + subject + " lets others write to it (" + grants_text(writers.grants).first +
                       "). " + acl_mend(writers.grants, quoted, as_owner) + or_another(wording_));
                return;
            case FolderFault::Owner:
            case FolderFault::None:
                return;
        }
    }
};

// Judges every entry of the open folder `dir` as a file of a log folder.
void judge_entries(Judge& judge, int dir, const std::string& dir_path, const std::string& dir_absolute) {
    const int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) {
        judge.out.err = errno;
        judge.out.err_path = dir_path;
        return;
    }
    DIR* listing = ::fdopendir(readable);
    if (listing == nullptr) {
        judge.out.err = errno;
        judge.out.err_path = dir_path;
        ::close(readable);
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const struct dirent* found = ::readdir(listing)) {
        const std::string name = found->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int err = errno;
    ::closedir(listing);
    if (err) {
        judge.out.err = err;
        judge.out.err_path = dir_path;
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        judge.entry(dir, dir_path, dir_absolute, name.c_str(), Kind::Any, false);
        if (judge.out.fails()) return;
    }
}

}  // namespace

EntryJudgment judge_home_entries(int home, const std::string& home_path, const std::string& home_absolute,
                                 bool with_work) {
    Judge judge(home_wording(home_path));
    for (const Entry& file : kHomeFiles) {
        judge.entry(home, home_path, home_absolute, file.name, file.kind, file.secret);
        if (judge.out.fails()) return judge.out;
    }
    if (with_work) judge.entry(home, home_path, home_absolute, kWorkName, Kind::Folder, false);
    return judge.out;
}

EntryJudgment judge_log_entries(int dir, const std::string& dir_path, const std::string& dir_absolute,
                                const RefusalWording& wording) {
    Judge judge(wording, log_aside(dir, dir_path, dir_absolute));
    judge_entries(judge, dir, dir_path, dir_absolute);
    return judge.out;
}

RefusalWording side_wording(const std::string& what, const std::string& folder, const std::string& setting) {
    return {"Cannot start the gateway with the " + what + " folder " + folder +
                (setting == "TORVEL_HOME" ? std::string() : " (" + setting + ")") + ": ",
            setting};
}

EntryJudgment judge_side_folder(const std::string& path, const std::string& absolute, const RefusalWording& wording,
                                bool entries, bool make_missing) {
    HomeWay way = open_home_way(path, absolute, make_missing, wording);
    if (way.fd < 0) return way;
    EntryJudgment out;
    if (entries) out = judge_log_entries(way.fd, path, absolute, wording);
    ::close(way.fd);
    return out;
}

}  // namespace torvel::gateway_control
