// The judgment of the home folder, of the way to it and of what it holds:
// who may write to (or read) a folder or a file besides the account, the
// walk from the root to a folder of the home that follows only the
// account's or root's links and judges every folder on the way, and the
// wording of a refusal with its mend. The gateway's start judges the home
// with them once; the readers and writers of the home's files
// (torvel/home_file.hpp) judge each file as they open it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace torvel {

// What keeps a folder from being the account's alone, and the ACL entries
// that do (Acl). Touches no interpreter object.
enum class FolderFault { None, Owner, OthersWrite, GroupWrite, Acl };
struct AclGrant {
    bool group = false;  // a named group's entry, else a named user's
    unsigned long id = 0;
    unsigned perm = 0;
};
// A verdict with `err` set has no fault: its caller treats it as the error.
struct FolderVerdict {
    FolderFault fault = FolderFault::None;
    std::vector<AclGrant> grants;
    int err = 0;  // its ACL could not be read (the errno): nothing is judged
    explicit operator bool() const { return fault != FolderFault::None; }
};

// Who may write to the folder or file `fd` (its stat `st`) besides its owner:
// why that is someone else than the account, its private group and root,
// else None (never Owner). A POSIX access ACL counts as it acts: an entry
// lets write what its bits and the mask both allow.
FolderVerdict write_verdict(int fd, const struct stat& st);

// Who may read the file `fd` (its stat `st`) besides its owner: its group
// (the group bit, or with an ACL its group entry as the mask leaves it, the
// account's private group too), others, and the ACL entries of other users
// and of named groups that let read. With `err` set (its ACL could not be
// read), nothing is judged. Touches no interpreter object.
struct ReadVerdict {
    bool group = false;
    bool others = false;
    std::vector<AclGrant> grants;
    int err = 0;
    explicit operator bool() const { return group || others || !grants.empty(); }
};
ReadVerdict read_verdict(int fd, const struct stat& st);

// "user:65534:rwx, group:50:rwx" and "u:65534,g:50" of ACL entries.
std::pair<std::string, std::string> grants_text(const std::vector<AclGrant>& grants);

// The mend of ACL entries that let others write to `quoted` (a path as a
// shell word): remove them with setfacl, or mask them with chmod g-w (which
// needs no setfacl), each command followed by `as_owner` (" as root", or "").
std::string acl_mend(const std::vector<AclGrant>& grants, const std::string& quoted, const std::string& as_owner);

// The home folder and its log folder, open as `fd` (its stat `st`): they must
// be the account's (the effective user id) and writable by no one else: no
// write bit for others, and one for its group only where that group is the
// account's own private group (its primary group, which no other account has
// as its primary group and whose entry lists no member but the account); no
// entry of a POSIX access ACL that lets another user, or a group other than
// that one, write (an entry's bits as the ACL's mask leaves them).
FolderVerdict judge_folder(int fd, const struct stat& st);

// A folder on the way to the home folder: root's or the account's, and
// writable by no one else as above unless it is sticky.
FolderVerdict judge_way_folder(int fd, const struct stat& st);

// How a refusal of a folder (and of the way to it) is worded for the one who
// asked: the head it begins with, the whole prefix up to and including ": "
// ("Cannot start the gateway in the folder <home>: "), and the setting that
// chooses another such folder, which its mend names ("TORVEL_HOME").
struct RefusalWording {
    std::string head;
    std::string setting;
};

// The end of a mend that offers another such folder, as `wording` names its
// setting: ", or use another TORVEL_HOME."
std::string or_another(const RefusalWording& wording);

// Why `folder` (its path and stat) is refused for `verdict` (not None), and
// how to mend it: the whole text of the answer, worded by `wording`. A
// folder on the way (`on_way`) is named as on the way to it. Commands of
// the mend quote the path where a shell needs it.
std::string folder_refusal_text(const RefusalWording& wording, const std::string& folder, const struct stat& st,
                                const FolderVerdict& verdict, bool on_way);

// The same for a symbolic link on the way that is neither root's nor the
// account's (its lstat).
std::string link_refusal_text(const RefusalWording& wording, const std::string& link, const struct stat& st);

// `text` as one word of a POSIX shell: as it is when it needs no quotes,
// else in single quotes.
std::string shell_quoted(const std::string& text);

// The names of the path `path`, in order, pushed in front of `pending` (the
// names a walk has still to take); empty names ("//") are dropped.
void push_path_parts(std::deque<std::string>& pending, const std::string& path);

// As many symbolic links as the system follows in one path.
inline constexpr int kMaxLinks = 40;

// The path `text` from the root: as it is when absolute, else in the
// working folder (os.getcwdb()). Needs the GIL.
std::string path_from_root(const std::string& text);

// The mend of a file that others could write to (by its mode, its group or
// an ACL), or that another account owns, once the why is said: that account
// may have changed what it holds, or may still hold it open for writing,
// and `chmod` (or an ACL's mend) undoes neither, so the file is moved aside,
// checked and written anew. `from` is moved to `to` (both as plain paths;
// quoted here where a shell needs it); `what` names what moves ("it", or
// "the link" that leads to the file); `as_owner` follows the command
// (" as root", or ""); `tail` ends the text (", or use another
// TORVEL_HOME.", or "."). The text begins with a space.
std::string rewrite_file_mend(const std::string& from, const std::string& to, const std::string& what,
                              const std::string& as_owner, const std::string& tail);

// The first of "<base>.moved-aside", "<base>.moved-aside-2", ... that no
// entry of the folder `dir` holds (AT_FDCWD: `folder` is its path): a mend
// never moves onto a file, nor into a folder that is there. Touches no
// interpreter object.
std::string free_aside_name(int dir, const std::string& folder, const std::string& base);

// Where a mend moves the entry `path` aside to: beside it, under the first
// free name of free_aside_name.
std::string aside_path(const std::string& path);

// What a look at folders or entries came to: the whole answer when one is
// unfit; else a system error of the look (its errno and path), or neither.
struct EntryJudgment {
    std::string refusal;
    int err = 0;
    std::string err_path;
    bool fails() const { return !refusal.empty() || err != 0; }
};

// The home folder `home` (the configured path, absolute: `absolute`) opened
// to be searched, once every folder and link on the way to it from the root
// and the folder itself are judged: a link on the way must be root's or the
// account's, and the path it names is walked the same way. Folders that are
// missing are made (mode 0700), and judged like the others; an entry that
// appears at such a name meanwhile is judged, never taken over (without
// `make_missing`, a missing folder is an error). `refusal`
// holds the whole answer when something is unfit; `err` and `err_path` a
// system error of the walk (a file on the way, too many links, no right to
// search a folder). A refusal is worded by `wording`. With `as_way`, the
// folder reached is judged as a folder on the way is (root's, or sticky, will
// do): the folder that holds a file to be opened in it. Touches no
// interpreter object.
struct HomeWay : EntryJudgment {
    int fd = -1;  // -1 when it fails
};
HomeWay open_home_way(const std::string& home, const std::string& absolute, bool make_missing,
                      const RefusalWording& wording, bool as_way = false);

// The target of the symbolic link `name` in the open folder `dir`; "" with
// the errno in `err` when it cannot be read. Touches no interpreter object.
std::string read_link_at(int dir, const std::string& name, int& err);

// The name of the group `gid`, else the gid as text.
std::string group_text(gid_t gid);

// A folder's mode bits as four octal digits ("0755").
std::string mode_text(mode_t mode);

// The folder at `path` opened to be looked in (and renamed in) only: for
// searching alone where the system can open a folder for that. -1 with errno
// set when it cannot be opened. Touches no interpreter object.
int open_folder_to_search(const std::string& path);

// The folder `name` of the open folder `dir` opened the same way, never
// through a link: -1 with errno set when it cannot be (ELOOP or ENOTDIR
// where a link or something else than a folder is there). Touches no
// interpreter object.
int open_folder_at(int dir, const std::string& name);

// Makes the folder `name` in the open folder `dir` for the account alone:
// mode 0700 whatever the umask. 0, or the errno (EEXIST when something is
// there already, which is left as it is). Touches no interpreter object.
int make_private_folder_at(int dir, const char* name);

// How many times an entry that keeps changing (made, removed, swapped
// between a look and an open) is looked at again before it is given up.
inline constexpr int kEntryAttempts = 8;

// A descriptor closed when it goes out of scope, unless it is released.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd = other.release();
        }
        return *this;
    }
    ~Descriptor() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

}  // namespace torvel
