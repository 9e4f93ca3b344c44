// The files of the home folder, opened each time through the judged way: the
// folder that holds a file is reached from the root as the gateway's start
// reaches the home (every folder on the way root's or the account's and
// writable by no one else unless sticky, a link on the way root's or the
// account's and walked whole), and is itself judged as the home is. The file
// is opened in that folder without following a link; a link of the
// account's or root's is followed only where the whole way to what it names
// is judged the same way. What was opened is then judged on its descriptor:
// a regular file, the account's or root's, writable by no one else (mode,
// the account's private group excepted, ACL entries), and a secret readable
// by no one else either. A file of the home that another account could have
// written is never used: the system reads what that account chose.
#pragma once

#include <pybind11/pybind11.h>

#include "torvel/home_folders.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace torvel {

namespace py = pybind11;

// What a file of the home holds.
enum class HomeFileKind {
    Plain,   // settings and registries: no one else may write to it
    Secret,  // the signing secret: no one else may read it either
};

// How a file of the home is opened.
enum class HomeFileOpen {
    Read,    // read only; a missing file is reported as missing
    Create,  // read and write, made (mode 0600) when missing, never over a link
};

// Why a file of the home is unfit.
enum class FileFault {
    None,
    NotFile,      // something else than a regular file
    Owner,        // another account owns it
    OthersWrite,  // the mode lets others write
    GroupWrite,   // the mode lets a group write that is not the account's alone
    AclWrite,     // ACL entries let others write
    OthersRead,   // a secret: the mode lets others read
    GroupRead,    // a secret: the mode lets its group read
    AclRead,      // a secret: ACL entries let others read
    LinkOwner,    // a symbolic link of another account
};

// What is unfit about a file, as unfit_file_text words it: the fault, the
// status of what was judged (the file, or the link for LinkOwner), and the
// ACL entries of an Acl fault.
struct FileUnfit {
    FileFault fault = FileFault::None;
    struct stat st {};
    std::vector<AclGrant> grants;
    explicit operator bool() const { return fault != FileFault::None; }
};

// What is unfit about the file `fd` (its stat `st`) of the home: the
// account's or root's, writable by no one else (mode, the account's private
// group excepted, ACL entries), and a secret readable by no one else either.
// `err` is set when its ACL cannot be read. Touches no interpreter object.
FileUnfit judge_file(int fd, const struct stat& st, HomeFileKind kind, int& err);

// The refusal of a file of the home for `unfit`, and its mend: the whole
// text, beginning with `wording.head`. `subject` names what was judged as
// the text goes on ("it", or "its target /x/y" for the file that a link
// leads to); `entry` is the path of the home's entry that the mend moves
// aside (the link, when the file was reached through one), and `through_link`
// says so. A file that another account owns or could write or read is moved
// aside and written anew, saying why (that account may have changed what it
// holds, or may still hold it open for writing, which `chmod` would not
// undo); a secret is removed and made anew (others may know it). With a
// `wording.setting`, the mend ends with ", or use another <setting>.".
// A mend moves `entry` beside itself (aside_path), unless `move` says what
// moves where instead (a file of a log folder leaves that folder).
// Touches no interpreter object.
struct AsideMove {
    std::string from;      // what the mend moves
    std::string to;        // where to
    std::string what;      // how the text names what moves ("it", "the link", "the log folder")
    std::string as_owner;  // follows the command: " as root", or ""
};
std::string unfit_file_text(const RefusalWording& wording, const std::string& subject, const std::string& entry,
                            const FileUnfit& unfit, HomeFileKind kind, bool through_link,
                            const std::optional<AsideMove>& move = std::nullopt);

// A file of the home opened through the judged way (see the top of this
// header). Exactly one of: `fd` open (the file, judged fit; for Read without
// O_NONBLOCK); `missing` (Read: no file there, nor the folder that would hold
// it, nor what a link of the account's names); `refusal` (the whole text of
// why it is unfit, and its mend); `err` with `err_path` (a system error). `dir`
// is the judged folder that holds the file (the folder of what a link leads
// to), and `name` its name there, whenever the walk got that far.
struct HomeFile {
    Descriptor fd;
    Descriptor dir;
    std::string name;
    bool missing = false;
    std::string refusal;
    bool folder_refused = false;  // the refusal is of the folder, or of the way to it
    int err = 0;
    std::string err_path;
};

// Opens the file `path` of the home (its path from the root: `absolute`).
// With `make_folders`, the folders missing on the way are made for the
// account alone (mode 0700), as the start makes the home; a reader makes
// none. Touches no interpreter object (call it without the GIL).
HomeFile open_home_file(const std::string& path, const std::string& absolute, HomeFileOpen how, HomeFileKind kind,
                        bool make_folders);


// The whole content of the file `path` (a path object or text) of the home,
// opened and judged as above; nothing when it is missing. An unfit file
// raises PermissionError with the refusal; a system error, the interpreter's
// OSError for it, naming the path. Without `refuse_folder`, a folder that
// holds it (or a way to it) that is unfit gives nothing, the file unread:
// for a reader whose callers refuse the home themselves.
std::optional<std::string> read_home_file(py::handle path, HomeFileKind kind = HomeFileKind::Plain,
                                          bool refuse_folder = true);

// Replaces the file `path` of the home with `data`, whole: written to a
// unique temporary sibling in the judged folder (mode `mode`), flushed and
// synced, then renamed over the name in that folder, all on the folder's
// descriptor, and the folder synced. The folders missing on the way are made
// for the account alone. Raises as read_home_file; a failed write leaves the
// file as it was and no temporary file behind.
void replace_home_file(py::handle path, std::string_view data, mode_t mode);

// Removes the entry `name` of the folder of the home file `path` (a
// leftover beside it), through the judged folder; a missing entry is fine.
// Raises as read_home_file.
void remove_beside_home_file(py::handle path, const std::string& name);

// An advisory exclusive lock on the file `path` of the home, opened (made,
// mode 0600, when missing; never through another account's link) and judged
// as above, held for the lifetime of the object. Waiting for it releases
// the GIL. Raises as read_home_file.
class HomeFileLock {
public:
    explicit HomeFileLock(py::handle path);
    ~HomeFileLock();
    HomeFileLock(const HomeFileLock&) = delete;
    HomeFileLock& operator=(const HomeFileLock&) = delete;

private:
    int fd_ = -1;
};

// Whether `e` is the refusal of a file of the home (the PermissionError
// without an errno that read_home_file and the others raise), not an error
// of the system. A caller that answers rather than raises (the gateway's
// start and stop, before which the user settings are read) answers with its
// text, which names the file and its mend.
bool home_file_refused(py::error_already_set& e);

// Raises what `file` (not open) came to: PermissionError with its refusal,
// or the OSError of its system error. `shown` names the file.
[[noreturn]] void raise_home_file(const HomeFile& file, const std::string& shown);

}  // namespace torvel
