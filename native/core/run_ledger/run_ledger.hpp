// Run ledger: local time and zone naming, and the per-run record layer.
#pragma once

#include <torvel/common.hpp>

namespace torvel::run_ledger {

// Binds local_iso and local_zone_name (localtime.cpp).
void bind_local_time(pybind11::module_& m);
// Binds write_run_record and _make_run_id (run_record.cpp).
void bind_run_record(pybind11::module_& m);

}  // namespace torvel::run_ledger
