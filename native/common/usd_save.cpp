#include "torvel/usd_save.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace torvel {

namespace py = pybind11;

namespace {

// The file that a save of `path` rewrites: links followed.
std::string target_of(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
    return path;
}

// The synced copy of `target` beside it; "" when it could not be made (any
// partial copy is removed). Called without the GIL.
std::string keep_copy(const std::string& target) {
    int src = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return "";
    struct stat st{};
    if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(src);
        return "";
    }
    const auto [dir, base] = split_path(target);
    std::string tmpl = (dir == "/" ? std::string("/") : dir + "/") + "." + base + ".XXXXXX.prev";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int dst = ::mkstemps(name.data(), 5);
    if (dst < 0) {
        ::close(src);
        return "";
    }
    bool ok = true;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(src, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(dst, std::string_view(buf.data(), static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
    }
    ::close(src);
    // Owner (best effort: only a privileged process may give a file away) and
    // permission bits of the original, so that putting it back changes neither.
    if (ok && ::fchown(dst, st.st_uid, st.st_gid) != 0) { /* keep our own */ }
    if (ok && ::fchmod(dst, st.st_mode & 07777) != 0) ok = false;
    if (ok && ::fsync(dst) != 0) ok = false;
    if (::close(dst) != 0) ok = false;
    if (!ok) {
        ::unlink(name.data());
        return "";
    }
    sync_folder(dir);
    return std::string(name.data());
}

// Puts the copy back over the file in one rename; errno on failure.
int put_back(const std::string& copy, const std::string& target) {
    py::gil_scoped_release nogil;
    if (::rename(copy.c_str(), target.c_str()) != 0) return errno;
    sync_folder(split_path(target).dir);
    return 0;
}

void remove_file(const std::string& path) {
    py::gil_scoped_release nogil;
    ::unlink(path.c_str());
}

bool file_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

SaveOutcome save_layer(py::handle layer, bool fresh) {
    py::object save = layer.attr("Save");
    std::string path = text_of(layer.attr("realPath"));
    if (path.empty()) {
        // An anonymous layer has no file to keep.
        return truthy(save()) ? SaveOutcome::saved : SaveOutcome::failed;
    }

    std::string target;
    std::string copy;
    bool keep = false;
    {
        py::gil_scoped_release nogil;
        target = target_of(path);
        if (!fresh && file_exists(target)) {
            keep = true;
            copy = keep_copy(target);
        } else {
            fresh = true;
        }
    }
    if (keep && copy.empty()) {
        // The previous file cannot be kept: nothing is written over it, and
        // the layer drops the edits that were not saved.
        layer.attr("Reload")(true);
        return SaveOutcome::refused;
    }

    // Undoes a failed save: the previous file back (or the new one gone) and
    // the layer as the file now is.
    auto undo = [&]() {
        int err = 0;
        if (fresh) {
            remove_file(target);
        } else {
            err = put_back(copy, target);
        }
        if (err != 0) {
            // The copy stays where it is: it is the only whole version left.
            errno = err;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, copy.c_str());
            throw py::error_already_set();
        }
        if (!fresh) layer.attr("Reload")(true);
    };

    bool ok = false;
    try {
        ok = truthy(save());
    } catch (py::error_already_set&) {
        // The save's own error is the one to report.
        try {
            undo();
        } catch (py::error_already_set& later) {
            later.discard_as_unraisable("restoring a layer after a failed save");
        }
        throw;
    }
    if (!ok) {
        undo();
        return SaveOutcome::failed;
    }
    if (!copy.empty()) remove_file(copy);
    return SaveOutcome::saved;
}

}  // namespace torvel
