// Shared pieces of the result writers: module look-ups, the target layer,
// its save, attribute specs.
#include "writer.hpp"

namespace torvel::product_stage {

// Gives a timezone-aware time, so its isoformat text carries the UTC offset and the cutoff day in
// clean_history is a UTC day.
py::object utc_now() {
    py::module_ dt = py::module_::import("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
}

// Without a layer of that name the caller gets the root layer, and its edits and save then go
// there.
py::object layer_or_root(py::handle stage, const char* name) {
    py::object layer = find_layer_by_name(stage, name);
    if (layer.is_none() || !truthy(layer)) layer = stage.attr("GetRootLayer")();
    return layer;
}

bool save_or_reload(py::handle layer) {
    // The helper puts the file back and reloads the layer on every failure.
    return save_layer_ok(layer);
}

// Falls back to the identifier because a layer without a file on disk has an empty realPath.
std::string layer_file(py::handle layer) {
    std::string real = text_of(layer.attr("realPath"));
    return real.empty() ? text_of(layer.attr("identifier")) : real;
}

py::object attr_spec(py::handle prim_spec, const std::string& name) {
    return prim_spec.attr("attributes").attr("get")(py::str(name));
}

py::object new_attr_spec(py::handle prim_spec, const std::string& name, py::handle type) {
    return sdf().attr("AttributeSpec")(prim_spec, py::str(name), type);
}

// The type counts only when the attribute is created; an existing one keeps its declared type.
void write_attr(py::handle prim_spec, const std::string& name, py::handle value, py::handle type) {
    py::object spec = attr_spec(prim_spec, name);
    if (spec.is_none() || !truthy(spec)) spec = new_attr_spec(prim_spec, name, type);
    spec.attr("default") = value;
}


// Builds a new list and assigns it whole: stored [a] plus entry b becomes [a, b]. An attribute
// that exists without a value starts from an empty list.
void append_string_entry(py::handle prim_spec, const std::string& name, py::handle entry) {
    py::object spec = attr_spec(prim_spec, name);
    py::list entries;
    if (!spec.is_none() && truthy(spec)) {
        py::object stored = spec.attr("default");
        if (!stored.is_none() && truthy(stored))
            for (py::handle e : stored) entries.append(e);
    } else {
        spec = new_attr_spec(prim_spec, name, value_type("StringArray"));
    }
    entries.append(entry);
    spec.attr("default") = entries;
}

}  // namespace torvel::product_stage
