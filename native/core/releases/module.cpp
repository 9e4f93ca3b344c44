// Design releases: a product frozen into an immutable release file with a
// one-line validation summary; releases listed, read, diffed per layer and
// rendered as text.
#include "releases.hpp"

namespace torvel::releases {

// Callers resolve before release_folder takes the parent, so a product reached through a symbolic
// link finds its releases beside the real file, not beside the link. A path with nothing at it
// resolves too, which is why freeze_release tests for existence itself.
py::object resolved_path(py::handle value) {
    return py::module_::import("pathlib").attr("Path")(value).attr("resolve")();
}

// Only builds the path: freeze_release creates the folder, and list_releases returns an empty list
// while it is not there.
py::object release_folder(py::handle root_file) {
    return path_join(root_file.attr("parent"), "releases");
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr cuts the count to the length of the text, so a text shorter than the prefix compares
    // unequal instead of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

py::object authored_value(py::handle attribute) {
    // Tested before Get, which would also hand back a schema fallback. Get without a time reads
    // the default time and may still give None, so callers test the result as well.
    if (!truthy(attribute.attr("HasAuthoredValue")())) return py::none();
    return attribute.attr("Get")();
}

}  // namespace torvel::releases

PYBIND11_MODULE(releases, m) {
    namespace py = pybind11;
    namespace rel = torvel::releases;
    m.doc() = "Design releases: freezing, reading, listing, diffing and rendering release files.";

    // Bound before any function can be called, since module_attr reads these names on the module.
    // A failing import here fails the load of the module rather than a later call.
    m.attr("workspace_root") = torvel::import_attr("torvel_platform.core.workspace", "workspace_root");
    m.attr("Usd") = py::module_::import("pxr.Usd");
    m.attr("Sdf") = py::module_::import("pxr.Sdf");

    m.def("_build_validation_summary", &rel::build_validation_summary, py::arg("stage"), py::arg("usda_path"),
          "One line: per domain, how many KPIs of its latest history entry lie inside their target bounds.");
    // A timestamp of None is replaced by the current UTC time inside each call, not once when the
    // module loads.
    m.def("freeze_release", &rel::freeze_release, py::arg("usda_path"), py::arg("version"),
          py::arg("notes") = "", py::arg("timestamp") = py::none(),
          "Freeze the product into releases/<safe version>.usda beside it; a result mapping, never an "
          "exception for an expected failure.");
    m.def("list_releases", &rel::list_releases, py::arg("usda_path"),
          "Metadata of every release of the product, oldest first.");
    m.def("read_release", &rel::read_release, py::arg("usda_path"), py::arg("version"),
          "One release: metadata, composed attributes and per-layer attributes; {} when it does not exist.");
    m.def("diff_releases", &rel::diff_releases, py::arg("usda_path"), py::arg("version_a"),
          py::arg("version_b"), "What changed from release A to release B, composed and per layer.");
    m.def("render_release_diff", &rel::render_release_diff, py::arg("report"),
          "The text of a release diff report.");
    m.def("_sanitise_version", &rel::sanitise_version, py::arg("version"),
          "The file-name-safe form of a release version.");
    // With None the command runs in the workspace root; freeze_release passes the folder of the
    // product instead.
    m.def("_read_git_commit", &rel::read_git_commit, py::arg("cwd") = py::none(),
          "The abbreviated HEAD commit of the git checkout holding the folder, or None.");
    m.def("_read_release_metadata", &rel::read_release_metadata, py::arg("release_path"),
          "The release metadata of one release file, without its path; {} without a valid default prim.");
}
