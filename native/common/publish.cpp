#include "torvel/publish.hpp"

#include "torvel/common.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace torvel {

namespace {

// Attempts at a temporary name before giving up (another file of the same
// random name is all but impossible; this only bounds the loop).
constexpr int kNameAttempts = 64;

std::string random_hex() {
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

// Creates the temporary file with the whole text in it, synced. The file's
// name, or "" with `err` set (nothing left behind).
std::string write_temporary(const std::string& folder, std::string_view text, const std::string& prefix,
                            std::optional<mode_t> mode, int& err) {
    const std::string stem = (folder == "/" ? std::string("/") : folder + "/") + prefix;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string tmp = stem + random_hex() + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
        if (fd < 0) {
            err = errno;
            if (err == EEXIST || err == EINTR) continue;
            return "";
        }
        err = 0;
        if (!write_all(fd, text)) err = errno;
        // The umask may have taken bits away from the asked mode.
        if (!err && mode && ::fchmod(fd, *mode) != 0) err = errno;
        if (!err && ::fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && !err) err = errno;
        if (err) {
            ::unlink(tmp.c_str());
            return "";
        }
        return tmp;
    }
    return "";
}

}  // namespace

PublishResult publish_new(const std::string& target, std::string_view text, const std::string& tmp_prefix,
                          std::optional<mode_t> mode) {
    const std::string folder = split_path(target).dir;
    py::gil_scoped_release release;
    int err = 0;
    const std::string tmp = write_temporary(folder, text, tmp_prefix, mode, err);
    if (tmp.empty()) return {Published::failed, err};

    // link(2) never replaces: the name appears with the whole text, or the
    // call fails with EEXIST.
    bool moved = false;
    if (::link(tmp.c_str(), target.c_str()) != 0) err = errno;
#ifdef RENAME_NOREPLACE
    // A file system without hard links: the same without replacing, by rename.
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) {
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            err = 0;
            moved = true;
        } else if (errno == EEXIST) {
            err = EEXIST;
        }
    }
#endif
    if (!moved) ::unlink(tmp.c_str());
    if (err == EEXIST) return {Published::exists, 0};
    if (err) return {Published::failed, err};
    sync_folder(folder);
    return {Published::done, 0};
}

}  // namespace torvel
