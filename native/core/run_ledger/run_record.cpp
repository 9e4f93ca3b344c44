#include "run_ledger.hpp"

namespace torvel::run_ledger {

void bind_run_record(pybind11::module_& m) {}

}  // namespace torvel::run_ledger
