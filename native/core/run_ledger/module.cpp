/*
 * Builds the Python extension module, running both binders while it is imported.
 */
#include "run_ledger.hpp"

PYBIND11_MODULE(run_ledger, m) {
    m.doc() = "Local time and zone naming, and the per-run record layer result.usda.";
    torvel::run_ledger::bind_local_time(m);
    torvel::run_ledger::bind_run_record(m);
}
