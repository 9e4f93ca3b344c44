// Finding a named sublayer; reading target-source records and targets.
#include "product_stage.hpp"

namespace torvel::product_stage {

py::handle usd() {
    // The object is created on first use and never deleted, so no static destructor drops a Python
    // reference after the interpreter has shut down. Callers get a borrowed handle.
    static py::object* m = new py::object(py::module_::import("pxr.Usd"));
    return *m;
}

py::handle sdf() {
    static py::object* m = new py::object(py::module_::import("pxr.Sdf"));
    return *m;
}

py::object value_type(const char* name) {
    return sdf().attr("ValueTypeNames").attr(name);
}

std::string layer_name_of(std::string_view entry) {
    // The folder part goes first, so a dot in a folder name cannot cut the result: v1.2/twin.usda
    // gives twin. A name without a dot is kept whole.
    if (auto slash = entry.rfind('/'); slash != std::string_view::npos) entry = entry.substr(slash + 1);
    return std::string(entry.substr(0, entry.find('.')));
}

py::object find_layer_by_name(py::handle stage, const std::string& name) {
    py::object root = stage.attr("GetRootLayer")();
    std::string real = utf8(py::str(root.attr("realPath")));
    py::module_ pathlib = py::module_::import("pathlib");
    // A root layer with no file on disk has an empty realPath; its entries are then resolved
    // against the working directory.
    py::object folder = real.empty() ? pathlib.attr("Path").attr("cwd")()
                                     : pathlib.attr("Path")(py::str(real)).attr("parent");
    for (py::handle entry : root.attr("subLayerPaths")) {
        if (layer_name_of(utf8(py::str(entry))) != name) continue;
        py::object full = folder.attr("joinpath")(entry);
        py::object layer = sdf().attr("Layer").attr("FindOrOpen")(py::str(full));
        // The first entry with a matching name decides: if it cannot be opened, the result is None
        // and later entries are not tried.
        if (layer.is_none() || !truthy(layer)) return py::none();
        return layer;
    }
    return py::none();
}

py::str target_src_current(py::handle record) {
    require_str(record, "record", /*allow_none=*/true);
    if (record.is_none()) return py::str("");
    std::string text = utf8(record);
    auto bar = text.rfind('|');
    // "a|b" gives "b", text without a bar is returned whole, and a trailing bar gives "".
    return py::str(bar == std::string::npos ? text : text.substr(bar + 1));
}

py::object layer_derived_target_image(py::handle prim_spec, const std::string& kpi) {
    py::object spec = prim_spec.attr("attributes").attr("get")(py::str("torvel:target_src:" + kpi));
    // None means the attribute is absent; one that exists without a default gives "" instead.
    if (spec.is_none()) return py::none();
    return target_src_current(spec.attr("default"));
}

namespace {

std::vector<std::string> attribute_names(py::handle prim_spec) {
    std::vector<std::string> out;
    for (py::handle name : prim_spec.attr("attributes").attr("keys")()) out.push_back(utf8(name));
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

bool layer_hand_set_target(py::handle prim_spec, const std::string& kpi) {
    const std::string ns = "torvel:target:" + kpi;
    // The "_" keeps a longer name apart: for kpi "mass", torvel:target:mass and
    // torvel:target:mass_min match, torvel:target:massive does not.
    for (const auto& name : attribute_names(prim_spec))
        if (name == ns || starts_with(name, ns + "_")) return true;
    return false;
}

bool layer_has_target(py::handle prim_spec, const std::string& kpi) {
    const std::string bare = "target_" + kpi;
    const std::string ns = "torvel:target:" + kpi;
    for (const auto& name : attribute_names(prim_spec)) {
        // A tolerance alone is not a target: target_mass_tol is passed over, while target_mass_min
        // counts.
        if (starts_with(name, bare + "_") && name != bare + "_tol") return true;
        if (starts_with(name, ns + "_") && name != ns + "_tol") return true;
    }
    return false;
}

}  // namespace torvel::product_stage
