// Bindings of the solver functions that build on the registry: inputs and
// the case, test presets, registration, the public registry and products.
#include "case.hpp"

namespace torvel::solver {

// Hands the functions of the cases namespace to Python while the solver extension module is being
// initialised, after the registry bindings have gone onto the same module. Each definition ties a
// C++ function to a Python name, argument names and defaults, so those strings are the calling
// interface: changing one breaks Python callers although the C++ still compiles. No solver work
// happens here; a later call passes through pybind11's argument conversion straight into the bound
// function.
void bind_cases(pybind11::module_& m) {
    namespace py = pybind11;
    using namespace cases;

    // Inputs, override validation and the case.
    m.def("get_solver_inputs", &get_solver_inputs, py::arg("alias"), py::arg("product_name") = "",
          "Declared inputs of a solver for one product (shared; do not change).");
    // The Python name has a leading underscore that the C++ name lacks. A star import skips such
    // names unless `__all__` lists them.
    m.def("_cast_param_value", &cast_param_value, py::arg("raw"), py::arg("ptype"),
          "Typed value of an override text under a declared input type.");
    // The raw text comes before the optional product, so a third positional argument is taken as
    // the override's text, not as a product name.
    m.def("validate_solver_override", &validate_solver_override, py::arg("alias"), py::arg("key"),
          py::arg("raw_value"), py::arg("product_name") = "",
          "(typed value, None) for a valid override, (None, message) otherwise.");
    m.def("file_input_keys", &file_input_keys, py::arg("alias"), py::arg("product_name") = "",
          "Keys of the declared inputs of type \"path\".");
    // The case comes first and the alias second, unlike the neighbouring functions, which start
    // with the alias.
    m.def("collect_file_inputs", &collect_file_inputs, py::arg("merged"), py::arg("alias"),
          py::arg("product_name") = "",
          "Read file-typed inputs of a case into payloads; the case keeps the file names.");
    // Arguments after `kw_only` must be passed by name: a fourth positional value raises
    // TypeError, while `product_name="x"` is accepted. Elsewhere in this group the product may
    // also be given by position.
    m.def("merge_solver_inputs", &merge_solver_inputs, py::arg("product_props"), py::arg("alias"),
          py::arg("overrides") = py::none(), py::kw_only(), py::arg("product_name") = "",
          py::arg("design_keys") = py::none(),
          "The flat case of one run: declared defaults < product properties < overrides.");

    // Scenario test presets.
    m.def("test_applies_to", &test_applies_to, py::arg("tcfg"), py::arg("product_name"),
          "Whether a test entry applies to a product.");
    m.def("get_solver_tests", &get_solver_tests, py::arg("alias"), py::arg("product_name") = "",
          "A solver's tests, limited to one product when one is named.");
    m.def("tests_catalog", &tests_catalog, "Tests of every registered solver, one row per domain.");
    m.def("resolve_test_preset", &resolve_test_preset, py::arg("alias"), py::arg("test_name"),
          py::arg("product_name") = "", "(preset, None) or (None, message) for a named test.");

    // Registering and removing user solvers.
    m.def("register_external_solver", &register_external_solver, py::arg("image"),
          py::arg("alias") = py::none(), "Register a solver image from its solver.yaml.");
    m.def("unregister_external_solver", &unregister_external_solver, py::arg("alias"),
          "Remove a user-registered solver.");
    m.def("list_external_solvers", &list_external_solvers, "The user-registered solvers with their aliases.");
    m.def("_get_image_digest", &get_image_digest, py::arg("image"),
          "Hex digest of an image's first repository digest, or None.");

    // Public registry and tier promotion.
    m.def("_fetch_public_registry", &fetch_public_registry, py::arg("registry_url") = py::none(),
          "(solvers, None) or (None, error text) for the public registry document.");
    // The None default is converted once, when the module is initialised, and handed to the
    // function whenever the caller leaves the URL out.
    m.def("list_public_solvers", &list_public_solvers, py::arg("registry_url") = py::none(),
          "The public registry's solvers as a status mapping.");
    m.def("update_solver_tiers", &update_solver_tiers, py::arg("registry_url") = py::none(),
          "Promote user solvers that the public registry marks as validated.");

    // Products in solver contracts.
    m.def("get_solvers_for_product", &get_solvers_for_product, py::arg("product_name"),
          "Solvers that can handle a product, in registry order.");
    m.def("get_available_product_names", &get_available_product_names,
          "Product names that the solver contracts know, sorted.");
    m.def("get_product_domain", &get_product_domain, py::arg("product_name"),
          "A product's domain from the contracts, or None.");
    m.def("get_product_description", &get_product_description, py::arg("product_name"),
          "A product's description from the contracts, or None.");
}

}  // namespace torvel::solver
