#include "torvel/gateway_token.hpp"

#include "torvel/common.hpp"
#include "torvel/home_folders.hpp"
#include "torvel/publish.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace torvel {

namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenDigits = 2 * kTokenBytes;
// A token file is tiny; anything longer than this is not one.
constexpr size_t kReadLimit = 4096;
// Rounds of "make one / read the one that won" before giving up; more than
// one only when the file vanishes between a lost race and the read.
constexpr int kAttempts = 3;

struct TokenFile {
    py::object shown;  // the path as text, for messages
    std::string path;  // the path in the file system's encoding
    std::string base;
    std::string dir;           // the folder that holds it
    std::string dir_absolute;  // the same from the root
};

[[noreturn]] void fail(const py::str& message) {
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

[[noreturn]] void refuse(const TokenFile& file, const std::string& problem) {
    fail(py::str("Refusing the gateway token file {}: {}. Nothing was changed: remove the file, and a new token "
                 "is made the next time the gateway or a client needs one. A running gateway keeps the token it "
                 "read at its start until it is restarted.")
             .format(file.shown, py::str(problem)));
}

[[noreturn]] void fail_os(const TokenFile& file, const char* doing, int err) {
    fail(py::str("Cannot {} the gateway token file {}: {}").format(py::str(doing), file.shown,
                                                                    py::str(std::strerror(err))));
}

// The checks that hold for the file before and after it is opened.
void check_status(const TokenFile& file, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) refuse(file, std::string("it is ") + file_kind(st.st_mode) + ", not a regular file");
    const uid_t own = ::geteuid();
    if (st.st_uid != own)
        refuse(file, "it is owned by uid " + std::to_string(st.st_uid) + ", not by this account (uid " +
                         std::to_string(own) + ")");
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        refuse(file, std::string("it may be read or written by group or others (mode ") + mode +
                         "), so its token may be known to others");
    }
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The token of a file's content: 64 hexadecimal digits, with at most one
// trailing line break (as an editor leaves it).
std::string token_of(const TokenFile& file, std::string data) {
    if (data.empty()) refuse(file, "it is empty");
    if (!data.empty() && data.back() == '\n') data.pop_back();
    if (!data.empty() && data.back() == '\r') data.pop_back();
    bool ok = data.size() == kTokenDigits;
    for (char c : data) ok = ok && is_hex_digit(c);
    if (!ok) refuse(file, "it does not hold a token of " + std::to_string(kTokenDigits) + " hexadecimal digits");
    return data;
}

// The folder that holds the token file, open, once the way to it from the
// root is walked and the folder judged as the home is (torvel/home_folders.hpp):
// no other account can then swap the file or its folder. With `make`, the
// folders missing on the way are made for the account alone; without it, -1
// when the folder is missing.
int open_folder(const TokenFile& file, bool make) {
    const std::string shown = utf8(file.shown);
    HomeWay way;
    {
        py::gil_scoped_release release;
        way = open_home_way(file.dir, file.dir_absolute, make,
                            {"Cannot use the gateway token file " + shown + " in the folder " + file.dir + ": ",
                             "TORVEL_HOME"});
    }
    if (!way.refusal.empty()) fail(py::str(way.refusal));
    if (way.fd < 0 && !make && way.err == ENOENT) return -1;
    if (way.fd < 0) fail_os(file, make ? "create" : "read", way.err);
    return way.fd;
}

// The token of an existing file in the open folder `dir`, or nothing when
// there is no file.
std::optional<std::string> read_existing(const TokenFile& file, int dir) {
    struct stat before {};
    int err = 0;
    {
        py::gil_scoped_release release;
        if (::fstatat(dir, file.base.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    }
    if (err == ENOENT) return std::nullopt;
    if (err) fail_os(file, "read", err);
    // Checked before opening: a pipe or a device is never opened.
    check_status(file, before);

    struct stat st {};
    std::string data;
    int open_err = 0;
    {
        py::gil_scoped_release release;
        int fd = ::openat(dir, file.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            open_err = errno;
        } else {
            if (::fstat(fd, &st) != 0) err = errno;
            // Only a regular file is read (it may have been swapped since).
            if (!err && S_ISREG(st.st_mode)) err = read_to_end(fd, data, kReadLimit);
            ::close(fd);
        }
    }
    // Swapped for a link since the first look: never followed.
    if (open_err == ELOOP) refuse(file, "it is a symbolic link, not a regular file");
    if (open_err == ENOENT) return std::nullopt;
    if (open_err) fail_os(file, "read", open_err);
    if (err) fail_os(file, "read", err);
    check_status(file, st);
    if (data.size() > kReadLimit)
        refuse(file, "it does not hold a token of " + std::to_string(kTokenDigits) + " hexadecimal digits");
    return token_of(file, std::move(data));
}

// Publishes `token` under the file's name in the open folder `dir` (mode
// 0600) unless a file of that name exists. True when this call published it,
// false when another was there first.
bool publish(const TokenFile& file, int dir, const std::string& token) {
    const PublishResult published = publish_new_at(dir, file.base, token, "." + file.base + ".", 0600);
    if (published.outcome == Published::failed) fail_os(file, "create", published.err);
    return published.outcome == Published::done;
}

}  // namespace

std::string gateway_token(py::handle token_path) {
    py::module_ os = py::module_::import("os");
    TokenFile file;
    file.shown = py::str(token_path);
    file.path = std::string(py::bytes(os.attr("fsencode")(token_path)));
    const PathParts parts = split_path(file.path);
    file.base = parts.base;
    file.dir = parts.dir;
    file.dir_absolute = path_from_root(parts.dir);

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        {
            Descriptor dir(open_folder(file, false));
            if (dir.fd >= 0) {
                if (auto token = read_existing(file, dir.fd)) return *token;
            }
        }
        Descriptor dir(open_folder(file, true));
        const std::string token = utf8(import_attr("secrets", "token_hex")(kTokenBytes));
        if (publish(file, dir.fd, token)) return token;
        // Another process published its token first: read that one.
    }
    fail(py::str("Cannot create the gateway token file {}: it keeps vanishing while it is made").format(file.shown));
}

}  // namespace torvel
