// Per-user home folder, the installed-version marker and display paths.
#include <torvel/common.hpp>
#include <torvel/home_file.hpp>
#include <torvel/private_folders.hpp>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.core.paths";

py::object path_cls() { return py::module_::import("pathlib").attr("Path"); }

// Home folder: TORVEL_HOME when set and not empty (leading tilde expanded),
// ~/.torvel on Linux, else the platform's per-user data folder.
py::object resolve_home() {
    py::module_ os = py::module_::import("os");
    py::object env = os.attr("environ").attr("get")("TORVEL_HOME");
    if (!env.is_none() && truthy(env)) {
        return path_cls()(os.attr("path").attr("expanduser")(env));
    }
    std::string platform = utf8(py::module_::import("sys").attr("platform"));
    if (platform == "linux") return path_join(path_cls().attr("home")(), ".torvel");
    py::object user_data_dir;
    try {
        user_data_dir = import_attr("platformdirs", "user_data_dir");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return path_join(path_cls().attr("home")(), ".torvel");
    }
    return path_cls()(user_data_dir("torvel", py::arg("appauthor") = false));
}

bool check_version_upgrade() {
    py::object installed;
    try {
        installed = import_attr("importlib.metadata", "version")("torvel");
    } catch (py::error_already_set&) {
        return false;
    }
    py::object home = state_get(kModule, "TORVEL_HOME");
    py::object marker = state_get(kModule, "_TORVEL_VERSION_FILE");

    std::string stored;
    try {
        if (truthy(marker.attr("exists")())) {
            py::object raw = marker.attr("read_bytes")();
            stored = utf8(raw.attr("decode")("utf-8").attr("strip")());
        }
    } catch (py::error_already_set&) {
        stored.clear();
    }
    try {
        // A home folder made here is the account's alone, and so is the
        // marker, whatever the umask: written whole, mode 0644, over what
        // was there.
        make_private_folders(home);
        atomic_write(fspath(marker), utf8(py::str(installed)), 0644u);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return !stored.empty() && stored != utf8(py::str(installed));
}

py::object relative_path(py::object path, py::object root) {
    require_str_or_path(root, "root", /*allow_none=*/true);
    if (!truthy(root)) root = path_cls().attr("cwd")();
    if (!truthy(path.attr("is_absolute")())) return path;
    try {
        return path.attr("relative_to")(root);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return path;
    }
}

// The bytes of a file of the home, or None when there is none: reached
// through the judged way and judged as it is opened (torvel/home_file.hpp),
// for host code that reads the home's files. With `refuse_folder` false, a
// folder on the way that is unfit gives None too (the file is not read).
py::object read_home_file_bytes(py::object path, py::object refuse_folder) {
    require_str_or_path(path, "path");
    require_bool(refuse_folder, "refuse_folder");
    std::optional<std::string> data = read_home_file(path, HomeFileKind::Plain, truthy(refuse_folder));
    if (!data) return py::none();
    return py::bytes(*data);
}

}  // namespace

PYBIND11_MODULE(paths, m) {
    m.doc() = "Per-user home folder, installed-version marker and display paths.";

    m.def("_resolve", &resolve_home, "Resolve the per-user home folder from the environment.");
    m.def("check_version_upgrade", &check_version_upgrade,
          "True when the installed version differs from the one stored at an earlier call.");
    m.def("relative_path", &relative_path, py::arg("path"), py::arg("root") = py::none(),
          "Path relative to root (default: the working folder) for display, else path unchanged.");
    m.def("_read_home_file", &read_home_file_bytes, py::arg("path"), py::kw_only(), py::arg("refuse_folder") = true,
          "The bytes of a file of the home, or None when there is none; a file that another account could "
          "have written raises PermissionError naming it and its mend (a folder on its way too, unless "
          "refuse_folder is false: then None).");

    py::object home = resolve_home();
    m.attr("TORVEL_HOME") = home;
    m.attr("_TORVEL_VERSION_FILE") = path_join(home, ".version");
}
