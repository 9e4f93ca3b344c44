// Bindings of the result writers, baselines, history and diffs; the logic
// lives in the wr_*.cpp files beside this one.
#include "writer.hpp"

namespace torvel::product_stage {

// Registers the result writers, baseline, history and diff functions on a Python module, fixing
// their argument names and defaults. The defaults are Python objects built once, at binding time,
// and shared by later calls.
void bind_writer(pybind11::module_& m) {
    // Names are matched to the C++ parameters by position, so both lists must change together. A
    // call with just the path, domain and KPIs saves to the prototype layer as a converged run
    // without a named solver.
    m.def("write_domain_results", &write_domain_results, py::arg("usda_path"), py::arg("domain"),
          py::arg("kpis"), py::arg("solver") = py::str(""), py::arg("provenance") = py::none(),
          py::arg("assumptions") = py::none(), py::arg("extra_meta") = py::none(),
          py::arg("save_target") = py::str("prototype"), py::arg("parameters") = py::none(),
          py::arg("only_missing_targets") = py::bool_(false),
          py::arg("converged") = py::bool_(true), py::arg("product_params") = py::none(),
          "Write one domain's run results (or, for design_intent, derived targets) into the "
          "named layer of a product.");
    // The timestamp must be passed by name; a fourth positional argument is a TypeError.
    m.def("tag_baseline", &tag_baseline, py::arg("usda_path"), py::arg("domain"), py::arg("kpis"),
          py::kw_only(), py::arg("timestamp") = py::none(),
          "Append a baseline entry for one domain to the prototype layer; True when saved.");
    m.def("load_product_history", &load_product_history, py::arg("usda_path"),
          "The product's results history as records, oldest first.");
    // Zero is a special request here, not merely the shortest period.
    m.def("clean_history", &clean_history, py::arg("usda_path"), py::arg("keep_days") = py::int_(90),
          "Drop duplicate and old history entries; keep_days=0 wipes the run-derived state.");
    m.def("diff_products", &diff_products, py::arg("path_a"), py::arg("path_b"),
          py::arg("attrs") = py::none(),
          "Compare two products key by key: {key: (a, b, a - b or None)}.");
    m.def("diff_against_benchmark", &diff_against_benchmark, py::arg("usda_path"),
          py::arg("competitor_name"),
          "Compare a product with one of its benchmarked competitors attribute by attribute.");
}

}  // namespace torvel::product_stage
