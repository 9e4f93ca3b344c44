// Internals of the product model shared by its source files (reader and
// writer halves). Everything takes and returns interpreter objects; pxr
// objects are the caller's.
#pragma once

#include <torvel/common.hpp>
#include <torvel/product_lock.hpp>
#include <torvel/pyobj.hpp>
#include <torvel/py_items.hpp>
#include <torvel/usd_save.hpp>

#include <string>
#include <string_view>

namespace torvel::product_stage {

namespace py = pybind11;

inline constexpr const char* kModule = "torvel_platform.core.product_stage";

// pxr.Usd / pxr.Sdf, imported once.
py::handle usd();
py::handle sdf();
// Sdf.ValueTypeNames.<name>.
py::object value_type(const char* name);

// Layer name of a sublayer entry: its last "/"-separated component cut at the
// first "." (layers/prototype.final.usda -> prototype).
std::string layer_name_of(std::string_view entry);

// ---------------------------------------------------------------- reading a product

// The flat product spec (load_product); `{}` without a valid default prim.
py::dict load_product(py::handle usda_path);
// The attribute part of the product spec for one Usd.Prim.
py::dict scan_prim_attributes(py::handle prim);
// Design-intent short names of the product (a set of str); never raises for
// a missing, unreadable or undecodable file.
py::set design_intent_keys(py::handle usda_path);
// Name of the folder holding the root file.
py::str product_name_from_path(py::handle usda_path);

// ---------------------------------------------------------------- sublayer order

// _CANONICAL_SUBLAYER_ORDER as a new tuple of str.
py::tuple canonical_order_constant();
// Puts the root layer's sublayers in canonical order under the product lock;
// true only when the list was rewritten and the save succeeded.
bool ensure_canonical_layer_order(py::handle usda_path);

// ---------------------------------------------------------------- layer lookup and targets

// The sublayer of `stage`'s root layer whose layer name equals `name`
// (Sdf.Layer.FindOrOpen of the entry resolved against the root folder), or None.
py::object find_layer_by_name(py::handle stage, const std::string& name);
// Last "|" piece of a target-source record (str or None; TypeError naming
// `record` otherwise).
py::str target_src_current(py::handle record);
// Current source of the derived target of `kpi` on a prim spec, or None.
py::object layer_derived_target_image(py::handle prim_spec, const std::string& kpi);
bool layer_hand_set_target(py::handle prim_spec, const std::string& kpi);
bool layer_has_target(py::handle prim_spec, const std::string& kpi);

// ---------------------------------------------------------------- provenance and history

// String attributes `<ns>:<key>` = str(value) on a prim spec (Sdf) or a stage
// prim (Usd). `kv` must already be an exact dict.
void write_provenance_attrs(py::handle prim, py::handle kv, py::handle ns);

// One results-history entry; arguments as _build_history_entry takes them
// (types are checked here). Uses the module's bound local_iso/local_zone_name.
py::str build_history_entry(py::handle now, py::handle ts_dt, py::handle history_pfx,
                            py::handle kpi_map, py::handle kpis, py::handle solver,
                            py::handle extra_meta, py::handle parameters, py::handle provenance);
// The KPI number form of a history entry (".6f", or ".6e" for |v| >= 1e6 or
// 0 < |v| < 0.001; nan/inf by the interpreter's rules).
std::string kpi_number_text(double value);

}  // namespace torvel::product_stage
