#include "torvel/private_folders.hpp"

#include "torvel/common.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace torvel {

namespace {

// The path without trailing separators ("/" stays "/").
std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Makes the folders; 0, or the errno of the step that failed with the path
// it failed on in `failed`. Touches no interpreter object.
int make_folders(const std::string& path, std::string& failed) {
    // The missing folders, deepest first.
    std::vector<std::string> missing;
    struct stat st {};
    for (std::string at = trimmed(path); !at.empty(); at = trimmed(split_path(at).dir)) {
        if (::stat(at.c_str(), &st) == 0) break;
        const int err = errno;
        if (err != ENOENT) {
            failed = at;
            return err;
        }
        missing.push_back(at);
        if (at == "." || at == "/") break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        failed = *it;
        if (::mkdir(it->c_str(), 0700) != 0) {
            const int err = errno;
            // Made meanwhile by another process: its folder, with its mode.
            if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return err;
        }
        // The umask may have taken bits from the mode that mkdir was given.
        // Set through the folder itself, never a link put in its place.
        const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        const int err = ::fchmod(fd, 0700) == 0 ? 0 : errno;
        ::close(fd);
        if (err) return err;
    }
    if (missing.empty()) {
        // Only the folder itself was looked at: it must be one.
        failed = path;
        if (!S_ISDIR(st.st_mode)) return EEXIST;
    }
    return 0;
}

}  // namespace

void make_private_folders(py::handle path) {
    const std::string target(py::bytes(py::module_::import("os").attr("fsencode")(path)));
    std::string failed;
    int err;
    {
        py::gil_scoped_release release;
        err = make_folders(target, failed);
    }
    if (err) raise_os_error(err, failed);
}

}  // namespace torvel
