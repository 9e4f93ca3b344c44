// Writers and readers of a product's results: domain results and derived
// targets, baselines, history reading and clean-up, product diffs.
//
// Every writer edits one named layer of the product through its prim spec,
// under the product's advisory lock, and saves that one layer. An edit that
// fails or a save that fails is rolled back by reloading the layer from disk,
// so no half result is left in the process for a later save to write.
#pragma once

#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

#include "product_stage.hpp"

#include <memory>
#include <optional>
#include <string>

namespace torvel::product_stage {

namespace py = pybind11;

// datetime.now(timezone.utc)
py::object utc_now();

// The target layer of a writer: the sublayer `name`, else the root layer.
py::object layer_or_root(py::handle stage, const char* name);

// Saves `layer` through the shared save helper (the previous file is kept
// until the new one is whole); false when the save failed or was refused. A
// failed save, reported or raised, leaves the file as it was and the layer
// reloaded from it, so the unsaved edits do not linger.
bool save_or_reload(py::handle layer);

// Text naming the file of a layer in messages.
std::string layer_file(py::handle layer);

// Runs `edit` on `layer`; when it throws, the layer is reloaded from disk
// before the error goes on.
template <typename Fn>
auto with_rollback(py::handle layer, Fn&& edit) -> decltype(edit()) {
    try {
        return edit();
    } catch (...) {
        try {
            reload_from_disk(layer);
        } catch (py::error_already_set&) {
            // The original failure is the one to report.
        }
        throw;
    }
}

// prim_spec.attributes.get(name), as a spec or None.
py::object attr_spec(py::handle prim_spec, const std::string& name);
// A new attribute spec on `prim_spec`.
py::object new_attr_spec(py::handle prim_spec, const std::string& name, py::handle type);
// Appends `entry` to the string-array attribute `name` of the prim spec,
// creating the attribute when it is missing.
void append_string_entry(py::handle prim_spec, const std::string& name, py::handle entry);
// Writes `value` as the default of attribute `name`, creating its attribute with
// `type` when the prim spec has none (an existing attribute keeps its own type).
void write_attr(py::handle prim_spec, const std::string& name, py::handle value, py::handle type);

// Text form of a value (str(value)).
inline py::str as_text(py::handle value) { return py::str(value); }


// ---------------------------------------------------------------- entry points

// wr_results.cpp
py::object write_domain_results(py::object usda_path, py::object domain, py::object kpis,
                                py::object solver, py::object provenance,
                                py::object assumptions, py::object extra_meta,
                                py::object save_target, py::object parameters,
                                py::object only_missing_targets, py::object converged,
                                py::object product_params);
// wr_baseline.cpp
py::object tag_baseline(py::object usda_path, py::object domain, py::object kpis,
                        py::object timestamp);
// wr_history.cpp
py::object load_product_history(py::object usda_path);
py::object clean_history(py::object usda_path, py::object keep_days);
// wr_diff.cpp
py::object diff_products(py::object path_a, py::object path_b, py::object attrs);
py::object diff_against_benchmark(py::object usda_path, py::object competitor_name);

}  // namespace torvel::product_stage
