// The body STL of a product, named by the asset path of its default prim's
// cadGeometry attribute, and the list of surface patches built from it.
#include "trajectory.hpp"

namespace torvel::trajectory {

namespace {

bool has_attr(py::handle value, const char* name) {
    int r = PyObject_HasAttrString(value.ptr(), name);
    return r == 1;
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

py::object resolve_body_stl(py::object stage, py::object usda_path) {
    py::object prim = valid_default_prim(stage);
    if (prim.is_none()) return py::none();
    py::object attr = prim.attr("GetAttribute")(py::str("cadGeometry"));
    if (!truthy(attr) || !truthy(attr.attr("IsValid")())) return py::none();
    py::object value = attr.attr("Get")();
    if (value.is_none()) return py::none();

    // Only an asset path names a file. Any other value (the JSON text that the
    // plan rule reads, a number, an array of asset paths) names no STL here.
    const bool has_resolved = has_attr(value, "resolvedPath");
    const bool has_path = has_attr(value, "path");
    if (!has_resolved && !has_path) return py::none();
    py::object chosen = has_resolved ? value.attr("resolvedPath") : py::object(py::none());
    if (!has_resolved || !truthy(chosen)) chosen = has_path ? value.attr("path") : chosen;
    const std::string ref = text_of(chosen);
    if (!ends_with(ref, ".stl")) return py::none();

    py::object path_cls = module_attr("Path");
    py::object ref_path = path_cls(py::str(ref));
    py::object candidate;
    if (truthy(ref_path.attr("is_absolute")())) {
        // As written: links and ".." steps stay.
        candidate = ref_path;
    } else {
        // Anchored at the root file's folder, whichever layer authored it.
        candidate = path_cls(usda_path).attr("parent").attr("joinpath")(py::str(ref)).attr("resolve")();
    }
    if (!truthy(candidate.attr("exists")())) return py::none();
    return candidate;
}

py::object resolve_patch_stls(py::object stage, py::object usda_path) {
    if (valid_default_prim(stage).is_none()) return py::list();
    py::object body = module_attr("_resolve_body_stl")(stage, usda_path);
    py::list out;
    if (truthy(body)) out.append(py::make_tuple(py::str("body"), body));
    return out;
}

}  // namespace torvel::trajectory
