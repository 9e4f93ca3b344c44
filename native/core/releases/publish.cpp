// Exclusive publication of a release file: a synced temporary sibling, then a
// hard link (or a rename that refuses an existing target) onto the final name.
#include "releases.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace torvel::releases {

namespace {

std::string random_suffix() {
    std::random_device device;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        unsigned word = device();
        for (int j = 0; j < 4; ++j) {
            out += kHex[word & 0xf];
            word >>= 4;
        }
    }
    return out;
}

// Creates the temporary file with the text in it, synced; "" on failure
// (nothing left behind).
std::string write_temporary(const std::string& folder, const std::string& text) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        // ".release.<random>.tmp": hidden, never a "*.usda" that a listing
        // would read, and short whatever the target's name (a target name may
        // already use the whole length a folder entry allows).
        std::string tmp = folder + "/.release." + random_suffix() + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return "";
        }
        bool ok = write_all(fd, text) && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        if (!ok) {
            ::unlink(tmp.c_str());
            return "";
        }
        return tmp;
    }
    return "";
}

// Link `tmp` to `target` without ever replacing a file at `target`.
Published link_exclusive(const std::string& tmp, const std::string& target, bool& tmp_consumed) {
    if (::link(tmp.c_str(), target.c_str()) == 0) return Published::done;
    if (errno == EEXIST) return Published::exists;
#ifdef RENAME_NOREPLACE
    // File systems without hard links: a rename that refuses an existing target.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        tmp_consumed = true;
        return Published::done;
    }
    if (errno == EEXIST) return Published::exists;
#endif
    return Published::failed;
}

}  // namespace

Published publish_exclusive(const std::string& target, const std::string& text) {
    const std::string folder = split_path(target).dir;
    py::gil_scoped_release unlocked;
    std::string tmp = write_temporary(folder, text);
    if (tmp.empty()) return Published::failed;
    bool consumed = false;
    Published result = link_exclusive(tmp, target, consumed);
    if (!consumed) ::unlink(tmp.c_str());
    if (result == Published::done) sync_folder(folder);
    return result;
}

}  // namespace torvel::releases
