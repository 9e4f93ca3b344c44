// Solver registry and contracts.
#include <torvel/common.hpp>

namespace torvel::solver {
// Registry files, contracts, enriched records, domain schemas and routing
// (registry.cpp and the files beside it).
void bind_registry(pybind11::module_& m);
// Inputs and the case, test presets, registration, public registry and
// products (cases.cpp and the files beside it).
void bind_cases(pybind11::module_& m);
}  // namespace torvel::solver

PYBIND11_MODULE(solver, m) {
    m.doc() = "Solver registry and contracts: registries, contracts, domains, routing, inputs and the case.";
    torvel::solver::bind_registry(m);
    torvel::solver::bind_cases(m);
}
