// Rotation of the gateway's process log into numbered backups.
//
// Best-effort: a file-system failure ends the rotation where it stands and is
// not reported, since a start must never fail over its log. Data only moves by
// renames; the one file ever deleted is the oldest backup when `keep` caps
// their number. Only regular files are moved or deleted, and symbolic links
// that lead to one (a log kept on another disk): such a link is renamed
// itself, never its target, and its size is its target's. When the log or a
// backup the rotation would touch is anything else (a folder, a FIFO, a
// device, a dangling link or a link to any of these), everything is left as
// it is.
//
// Every step works on the log's folder as one open descriptor, so that the
// whole rotation happens in the folder that was opened, whatever becomes of
// its path meanwhile.
#include "gateway_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace torvel::gateway_control {

namespace {

constexpr long long kDefaultMaxBytes = 20LL * 1024 * 1024;

// Whether anything, a dangling link included, is at `name` in `dir`.
bool present(int dir, const std::string& name) {
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The size of the regular file `name` in `dir`, or of the regular file a link
// there leads to; nothing for anything else.
std::optional<long long> regular_size(int dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode) && ::fstatat(dir, name.c_str(), &st, 0) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<long long>(st.st_size);
}

// Whether `name` in `dir` is absent, a regular file or a link to one.
bool absent_or_regular(int dir, const std::string& name) {
    return !present(dir, name) || regular_size(dir, name).has_value();
}

std::string backup(const std::string& live, long long index) { return live + "." + std::to_string(index); }

// The highest backup that a rotation of `live` shifts up by one; nothing
// when the live log is not rotated (absent, no regular file or link to one,
// or smaller than `max_bytes`).
std::optional<long long> shift_top(int dir, const std::string& live, long long max_bytes,
                                   std::optional<long long> keep) {
    auto size = regular_size(dir, live);
    if (!size || *size < max_bytes) return std::nullopt;
    if (keep) return *keep - 1;
    long long free_index = 1;
    while (present(dir, backup(live, free_index))) ++free_index;
    return free_index - 1;
}

void rotate_log_file(py::object path, py::object max_bytes, py::object keep) {
    require_str_or_path(path, "path");
    const long long limit = int_param_ll(max_bytes, "max_bytes");
    std::optional<long long> cap;
    if (!keep.is_none()) {
        cap = int_param_ll(keep, "keep");
        if (*cap < 1)
            throw py::value_error("keep must be at least 1, or None to keep every backup (got " +
                                  std::to_string(*cap) + ")");
    }
    const PathParts parts = split_path(fspath(path));
    py::gil_scoped_release release;
    const int dir = open_folder_to_search(parts.dir);
    if (dir < 0) return;
    rotate_log_at(dir, parts.base, limit, cap);
    ::close(dir);
}

}  // namespace

void rotate_log_at(int dir, const std::string& live, long long max_bytes, std::optional<long long> keep) {
    auto shift = shift_top(dir, live, max_bytes, keep);
    if (!shift) return;
    const long long top = *shift;
    // Every backup that would be moved or deleted must be a regular file.
    for (long long i = 1; i <= (keep ? *keep : top); ++i)
        if (!absent_or_regular(dir, backup(live, i))) return;
    if (keep) {
        const std::string oldest = backup(live, *keep);
        if (present(dir, oldest) && ::unlinkat(dir, oldest.c_str(), 0) != 0) return;
    }
    for (long long i = top; i >= 1; --i) {
        const std::string from = backup(live, i);
        if (!present(dir, from)) continue;
        if (::renameat(dir, from.c_str(), dir, backup(live, i + 1).c_str()) != 0) return;
    }
    ::renameat(dir, live.c_str(), dir, backup(live, 1).c_str());
}

void rotate_log_at(int dir, const std::string& live) { rotate_log_at(dir, live, kDefaultMaxBytes, std::nullopt); }

void bind_rotate(py::module_& m) {
    m.def("rotate_log_file", &rotate_log_file, py::arg("path"), py::arg("max_bytes") = kDefaultMaxBytes,
          py::arg("keep") = py::none(),
          "Move a log of at least `max_bytes` aside to numbered backups (path.1 the newest) before it is "
          "opened for appending; `keep` caps the number of backups.");
}

}  // namespace torvel::gateway_control
