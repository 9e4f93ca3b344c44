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

// Creates the temporary file with the whole text in it, synced: its name
// `stem` followed by a random part and ".tmp", in the folder `dir` (an open
// folder, or AT_FDCWD for a stem that is a path). The file's name, or "" with
// `err` set (nothing left behind).
std::string write_temporary(int dir, const std::string& stem, std::string_view text, std::optional<mode_t> mode,
                            int& err) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string tmp = stem + random_hex() + ".tmp";
        int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? *mode : 0666);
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
            ::unlinkat(dir, tmp.c_str(), 0);
            return "";
        }
        return tmp;
    }
    return "";
}

// Publishes as publish_new does, in the folder `dir` (AT_FDCWD: `stem` and
// `target` are paths) without the GIL.
PublishResult publish_in(int dir, const std::string& stem, const std::string& target, std::string_view text,
                         std::optional<mode_t> mode) {
    int err = 0;
    const std::string tmp = write_temporary(dir, stem, text, mode, err);
    if (tmp.empty()) return {Published::failed, err};

    // link(2) never replaces: the name appears with the whole text, or the
    // call fails with EEXIST.
    bool moved = false;
    if (::linkat(dir, tmp.c_str(), dir, target.c_str(), 0) != 0) err = errno;
#ifdef RENAME_NOREPLACE
    // A file system without hard links: the same without replacing, by rename.
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) {
        if (::renameat2(dir, tmp.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) {
            err = 0;
            moved = true;
        } else if (errno == EEXIST) {
            err = EEXIST;
        }
    }
#endif
    if (!moved) ::unlinkat(dir, tmp.c_str(), 0);
    if (err == EEXIST) return {Published::exists, 0};
    if (err) return {Published::failed, err};
    return {Published::done, 0};
}

}  // namespace

PublishResult publish_new(const std::string& target, std::string_view text, const std::string& tmp_prefix,
                          std::optional<mode_t> mode) {
    const std::string folder = split_path(target).dir;
    py::gil_scoped_release release;
    const std::string stem = (folder == "/" ? std::string("/") : folder + "/") + tmp_prefix;
    PublishResult out = publish_in(AT_FDCWD, stem, target, text, mode);
    if (out.outcome == Published::done) sync_folder(folder);
    return out;
}

namespace {

// Syncs the open folder `dir`, so that a name made or replaced in it lasts.
void sync_folder_at(int dir) {
    const int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        ::fsync(readable);
        ::close(readable);
    }
}

}  // namespace

PublishResult publish_new_at(int dir, const std::string& name, std::string_view text, const std::string& tmp_prefix,
                             std::optional<mode_t> mode) {
    py::gil_scoped_release release;
    PublishResult out = publish_in(dir, tmp_prefix, name, text, mode);
    if (out.outcome == Published::done) sync_folder_at(dir);
    return out;
}

int replace_at(int dir, const std::string& name, std::string_view text, const std::string& tmp_prefix, mode_t mode) {
    int err = 0;
    const std::string tmp = write_temporary(dir, tmp_prefix, text, mode, err);
    if (tmp.empty()) return err;
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return err;
    }
    sync_folder_at(dir);
    return 0;
}

}  // namespace torvel
