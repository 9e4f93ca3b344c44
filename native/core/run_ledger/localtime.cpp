#include "run_ledger.hpp"

namespace torvel::run_ledger {

void bind_local_time(pybind11::module_& m) {}

}  // namespace torvel::run_ledger
