// The folders of one solver run. A run works in its product's folder of the
// work root, in a case folder of its own that the solver's container gets
// mounted: what the solver reads there, and what the gateway then records
// as the run's result, must be the account's alone. So each run walks the
// work root as the start walks the home folder (the whole way from the root
// judged, missing folders made for the account alone), and makes its
// product folder and case folder through the descriptors of judged folders,
// never by path: a product folder that is there already must be the
// account's alone and no link, and the case folder is always a new one.
// Its case file, file inputs and log are created in them by descriptor too,
// by the gateway.
#include "gateway_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace torvel::gateway_control {

namespace {

// Names tried for a case folder: the run's id, then the id with "_1",
// "_2"... (runs of one domain begun in the same microsecond).
constexpr int kCaseNames = 1000;

constexpr const char* kRunHead = "Cannot run the solver in the folder ";

// The wording of a refusal of the home folder's rules said of `folder` (the
// work root or a product folder) as the run's: the run is refused, and the
// mend offers another work root.
RefusalWording run_wording(const std::string& folder) { return {kRunHead + folder + ": ", "TORVEL_WORK_ROOT"}; }

// What the run's folders came to.
struct RunFolders : EntryJudgment {
    int case_fd = -1;
    int log_fd = -1;
    std::string name;  // of the case folder
};

// The product folder `product` in the open work root `root` (the folder's
// path `path`), made for the account alone when missing; -1 with the whole
// answer in `out.refusal`, or the error in `out.err`, when it is not fit.
int open_product_folder(int root, const std::string& product, const std::string& path, RunFolders& out) {
    const EntryWording wording{run_wording(path), "a run makes its case folder", "what a run writes in it", "the run",
                               "Run again", false};
    return open_entry_folder(root, product, path, wording, true, out);
}

// Makes the run's folders: the work root `root` (its path as configured,
// and absolute) walked and judged, the product folder, and a new case folder
// `run_id` (or `run_id` with a suffix, when that name is taken) in it with
// the log `<case folder>.log` beside it, both new (the log open to be
// written and read back). Touches no interpreter object.
RunFolders make_run_folders(const std::string& root, const std::string& root_absolute, const std::string& product,
                            const std::string& run_id) {
    RunFolders out;
    HomeWay way = open_home_way(root, root_absolute, true, run_wording(root));
    if (way.fd < 0) {
        static_cast<EntryJudgment&>(out) = way;
        return out;
    }
    Descriptor work(way.fd);
    const std::string product_path = (root.empty() || root.back() != '/' ? root + "/" : root) + product;
    Descriptor folder(open_product_folder(work.fd, product, product_path, out));
    if (folder.fd < 0) return out;
    auto fail = [&](int err, const std::string& path) {
        out.err = err;
        out.err_path = path;
        return out;
    };
    for (int n = 0; n < kCaseNames; ++n) {
        const std::string name = n == 0 ? run_id : run_id + "_" + std::to_string(n);
        const std::string path = product_path + "/" + name;
        if (const int err = make_private_folder_at(folder.fd, name.c_str())) {
            if (err == EEXIST) continue;  // never an entry that is there already
            return fail(err, path);
        }
        const std::string log = name + ".log";
        Descriptor log_fd(::openat(folder.fd, log.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (log_fd.fd < 0) {
            const int err = errno;
            ::unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR);
            if (err == EEXIST) continue;  // a log of that name is left: another name
            return fail(err, path + ".log");
        }
        Descriptor case_fd(open_folder_at(folder.fd, name));
        if (case_fd.fd < 0) return fail(errno, path);
        out.name = name;
        out.case_fd = case_fd.release();
        out.log_fd = log_fd.release();
        return out;
    }
    return fail(EEXIST, product_path + "/" + run_id);
}

// The path of the open folder `fd` as the system names it now; `fallback`
// where the system cannot tell.
std::string folder_path(int fd, const std::string& fallback) {
#if defined(__linux__)
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(proc.c_str(), buffer.data(), buffer.size());
    if (n > 0 && static_cast<size_t>(n) < buffer.size() && buffer.front() == '/') {
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
#endif
    (void)fd;
    return fallback;
}

py::dict open_case_folder(py::object work_root, py::object product_name, py::object run_id) {
    require_str_or_path(work_root, "work_root");
    require_str(product_name, "product_name");
    require_str(run_id, "run_id");
    const std::string product = utf8(product_name), id = utf8(run_id);
    if (!bare_name(product))
        throw py::value_error("Invalid product name " + repr_of(product_name) +
                              ": it must be a bare name, without path separators");
    if (!bare_name(id))
        throw py::value_error("Invalid run id " + repr_of(run_id) + ": it must be a bare name, without path separators");
    const std::string root = fspath(work_root);
    const std::string absolute = path_from_root(root);
    RunFolders made;
    std::string path;
    {
        py::gil_scoped_release release;
        made = make_run_folders(root, absolute, product, id);
        if (made.case_fd >= 0) {
            std::string fallback = absolute;
            if (fallback.back() != '/') fallback += "/";
            path = folder_path(made.case_fd, fallback + product + "/" + made.name);
        }
    }
    if (made.err) raise_os_error(made.err, made.err_path);
    if (!made.refusal.empty()) {
        py::dict out = result("error");
        out["error"] = py::str(made.refusal);
        return out;
    }
    py::dict out = result("made");
    out["path"] = py::str(path);
    out["run_id"] = py::str(made.name);
    out["case_fd"] = py::int_(made.case_fd);
    out["log_fd"] = py::int_(made.log_fd);
    return out;
}

}  // namespace

void bind_run_folders(py::module_& m) {
    m.def("_open_case_folder", &open_case_folder, py::arg("work_root"), py::arg("product_name"), py::arg("run_id"),
          "The folders of one solver run, made through the descriptors of judged folders: the work root walked and "
          "judged as the home folder is (made 0700 when missing), the product folder in it (made 0700 when "
          "missing; refused when it is not this account's alone or a link) and a new case folder, with the run's "
          "log beside it. A mapping: status \"made\" with the case folder's path, the run id it took (run_id, or "
          "run_id with a suffix when that name was taken), and open descriptors of the case folder (case_fd) and "
          "the log (log_fd), which the caller closes; or status \"error\" with the refusal as error. A system "
          "error raises OSError naming the path.");
}

}  // namespace torvel::gateway_control
