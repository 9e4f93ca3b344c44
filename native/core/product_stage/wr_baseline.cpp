// Baselines: one entry appended to torvel:baseline:history on the prototype
// layer each time a domain's saved values are promoted.
#include "writer.hpp"

namespace torvel::product_stage {

py::object tag_baseline(py::object usda_path, py::object domain, py::object kpis,
                        py::object timestamp) {
    require_str(domain, "domain");
    require_dict(kpis, "kpis");

    auto lock = lock_product(usda_path);
    py::object stage = usd().attr("Stage").attr("Open")(py::str(fspath(usda_path)));
    if (stage.is_none() || !truthy(stage)) return py::bool_(false);
    py::object layer = layer_or_root(stage, "prototype");
    reload_from_disk(layer);
    py::object prim = stage.attr("GetDefaultPrim")();
    if (prim.is_none() || !truthy(prim) || !truthy(prim.attr("IsValid")()))
        return py::bool_(false);
    py::object prim_spec = layer.attr("GetPrimAtPath")(prim.attr("GetPath")());
    if (prim_spec.is_none() || !truthy(prim_spec)) return py::bool_(false);

    // The entry is complete before the layer is touched.
    py::object when = truthy(timestamp) ? timestamp : utc_now();
    std::string entry = text_of(when.attr("isoformat")()) + "|domain=" + utf8(domain) + ": ";
    py::object format = import_attr("builtins", "format");
    bool first = true;
    // Owned entries: a key's text form or a value's float() may change the
    // caller's mapping.
    for (auto& [key, value] : dict_items(kpis)) {
        if (!first) entry += ", ";
        entry += text_of(key) + "=" + utf8(format(to_float(value), ".4f"));
        first = false;
    }

    with_rollback(layer, [&] { append_string_entry(prim_spec, "torvel:baseline:history", py::str(entry)); });
    return py::bool_(save_or_reload(layer));
}

}  // namespace torvel::product_stage
