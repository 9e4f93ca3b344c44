// Bindings of the reading half of the product model: the product spec, the
// sublayer order, layer lookup and target sources, provenance attributes and
// history entries.
#include "product_stage.hpp"

namespace torvel::product_stage {

// Every lambda takes and returns plain py::object, so pybind11 does no type conversion of its own
// at the boundary. Where a C++ function needs text or a dict, the lambda calls the require_ check
// first and converts or passes on afterwards.
void bind_reader(py::module_& m) {
    // Imported when the module loads: the local-time pair of the run ledger.
    py::module_ run_ledger = py::module_::import("torvel_platform.core.run_ledger");
    // Both names are bound to the objects run_ledger holds at this moment; replacing them there
    // later does not change them here. A failing import of run_ledger makes the import of this
    // module fail too.
    m.attr("local_iso") = run_ledger.attr("local_iso");
    m.attr("local_zone_name") = run_ledger.attr("local_zone_name");

    // A stage without a default prim gives an empty dict, without even "usd_file". Otherwise
    // "usd_file" and "_design_keys" are stored after the scan and replace attributes that ended up
    // under those keys.
    m.def(
        "load_product", [](py::object usda_path) -> py::object { return load_product(usda_path); },
        py::arg("usda_path"), "Read a product's root USD file into its flat product spec.");
    m.def(
        "product_name_from_path",
        [](py::object usda_path) -> py::object { return product_name_from_path(usda_path); },
        py::arg("usda_path"), "Name of the product: the folder that holds its root file.");
    // Names with different namespaces can meet in one short key, and then current wins over
    // target, and target over product. Tolerances add ranges: target_mass 10 with mass_tol 0.5
    // gives target_mass_min 9.5, target_mass_nominal 10 and target_mass_max 10.5.
    m.def(
        "_scan_prim_attributes", [](py::object prim) -> py::object { return scan_prim_attributes(prim); },
        py::arg("prim"), "The attribute part of the product spec of one prim.");
    // Works on the file's text and opens no stage. It prefers layers/design_intent.usda beside the
    // root file and falls back to the root file itself; a missing or non-UTF-8 file gives an empty
    // set.
    m.def(
        "_design_intent_keys", [](py::object usda_path) -> py::object { return design_intent_keys(usda_path); },
        py::arg("usda_path"), "Short names of the product's design-intent attributes.");
    m.def(
        "ensure_canonical_layer_order",
        [](py::object usda_path) -> py::object { return py::bool_(ensure_canonical_layer_order(usda_path)); },
        py::arg("usda_path"), "Put the root layer's sublayers in canonical order; true when rewritten.");
    m.def(
        "_find_layer_by_name",
        [](py::object stage, py::object name) -> py::object {
            // Runs before utf8 reads the object, and names the argument as the Python caller knows
            // it.
            require_str(name, "name");
            return find_layer_by_name(stage, utf8(name));
        },
        py::arg("stage"), py::arg("name"), "The sublayer of the stage's root layer with that layer name, or None.");
    m.def(
        "target_src_current", [](py::object record) -> py::object { return target_src_current(record); },
        py::arg("record"), "Current source (last entry) of a target-source record.");
    m.def(
        "_layer_derived_target_image",
        [](py::object prim_spec, py::object kpi_key) -> py::object {
            require_str(kpi_key, "kpi_key");
            return layer_derived_target_image(prim_spec, utf8(kpi_key));
        },
        py::arg("prim_spec"), py::arg("kpi_key"), "Image the derived target of a KPI comes from, or None.");
    m.def(
        "_layer_hand_set_target",
        [](py::object prim_spec, py::object kpi_key) -> py::object {
            require_str(kpi_key, "kpi_key");
            return py::bool_(layer_hand_set_target(prim_spec, utf8(kpi_key)));
        },
        py::arg("prim_spec"), py::arg("kpi_key"), "Whether a person set a namespaced target for the KPI.");
    m.def(
        "_layer_has_target",
        [](py::object prim_spec, py::object kpi_key) -> py::object {
            require_str(kpi_key, "kpi_key");
            return py::bool_(layer_has_target(prim_spec, utf8(kpi_key)));
        },
        py::arg("prim_spec"), py::arg("kpi_key"), "Whether the prim spec carries a range target of the KPI.");
    // The kw_only marker makes ns keyword-only, while prim and kv may be given by position.
    m.def(
        "write_provenance_attrs",
        [](py::object prim, py::object kv, py::object ns) -> py::object {
            require_dict(kv, "kv");
            require_str(ns, "ns");
            write_provenance_attrs(prim, kv, ns);
            return py::none();
        },
        py::arg("prim"), py::arg("kv"), py::kw_only(), py::arg("ns") = "torvel:provenance",
        "Write key/value provenance as string attributes under a namespace.");
    // With kw_only first, all nine arguments must be named, and none has a default. pybind11 pairs
    // each py::arg with a lambda parameter by position, so the two lists must stay in the same
    // order.
    m.def(
        "_build_history_entry",
        [](py::object now, py::object ts_dt, py::object history_pfx, py::object kpi_map, py::object kpis,
           py::object solver, py::object extra_meta, py::object parameters, py::object provenance) -> py::object {
            return build_history_entry(now, ts_dt, history_pfx, kpi_map, kpis, solver, extra_meta, parameters,
                                       provenance);
        },
        py::kw_only(), py::arg("now"), py::arg("ts_dt"), py::arg("history_pfx"), py::arg("kpi_map"),
        py::arg("kpis"), py::arg("solver"), py::arg("extra_meta"), py::arg("parameters"), py::arg("provenance"),
        "One results-history entry text.");

    m.attr("_CANONICAL_SUBLAYER_ORDER") = canonical_order_constant();
}

}  // namespace torvel::product_stage
