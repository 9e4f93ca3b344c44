// Scenario test presets: applicability, a solver's tests, the catalogue across
// solvers and domains, and a test resolved into validated input values.
#include "case.hpp"

namespace torvel::solver::cases {

namespace {

// Names of the tests that apply to the product, sorted and joined; the
// placeholder when there are none.
py::str applicable_names(py::handle tests, py::handle product_name) {
    // Anything that is not a mapping leaves the list empty, so the caller's message shows the
    // placeholder instead of failing.
    py::list names;
    if (is_dict(tests)) {
        for (auto item : py::reinterpret_borrow<py::dict>(tests)) {
            // An empty product name makes test_applies_to accept each entry, so the message then
            // lists the whole set of tests.
            if (truthy(test_applies_to(py::reinterpret_borrow<py::object>(item.second),
                                       py::reinterpret_borrow<py::object>(product_name))))
                names.append(item.first);
        }
    }
    if (names.empty()) return py::str("(none declared)");
    // The sort compares the names as they are; str is applied afterwards, because join accepts
    // nothing but strings.
    names.attr("sort")();
    py::module_ builtins = py::module_::import("builtins");
    return py::str(", ").attr("join")(builtins.attr("map")(builtins.attr("str"), names));
}

// The override text of a preset value: booleans as true/false, every other
// value in its plain text form.
py::str override_text(py::handle value) {
    // Python prints a bool as "True" or "False", so bools are caught before the general
    // conversion: True gives "true", while the integer 1 gives "1".
    if (PyBool_Check(value.ptr())) return py::str(value.ptr() == Py_True ? "true" : "false");
    return py::str(value);
}

}  // namespace

// A test with no `products`, or a query with an empty product name, applies without restriction.
// Otherwise the name must be in `products`: with ["wing"], "wing" yields True and "rotor" yields
// False.
py::object test_applies_to(py::object tcfg, py::object product_name) {
    require_dict(tcfg, "tcfg");
    require_str(product_name, "product_name");
    py::object products = tcfg.attr("get")("products");
    if (!truthy(products) || !truthy(product_name)) return py::bool_(true);
    // The C API answers 1, 0 or -1; -1 means a Python exception is pending, which has to be
    // rethrown rather than read as "not found".
    int r = PySequence_Contains(products.ptr(), product_name.ptr());
    if (r < 0) throw py::error_already_set();
    return py::bool_(r == 1);
}

// An unknown solver, or one whose `tests` is missing, empty or not a mapping, yields an empty
// dict, so callers can iterate the result unchecked. An empty product name turns the filter off.
py::object get_solver_tests(py::object alias, py::object product_name) {
    require_str(alias, "alias");
    require_str(product_name, "product_name");
    py::object record = reg("get_solver_config")(alias);
    if (record.is_none() || !truthy(record)) return py::dict();
    py::object tests = get(record, "tests");
    if (!truthy(tests) || !is_dict(tests)) return py::dict();
    // The unfiltered case hands back the mapping taken from the record, not a copy made here, so
    // callers should only read it; the filtered case below builds a new dict.
    if (!truthy(product_name)) return tests;
    py::dict applicable;
    for (auto item : py::reinterpret_borrow<py::dict>(tests)) {
        if (truthy(test_applies_to(py::reinterpret_borrow<py::object>(item.second), product_name)))
            applicable[item.first] = item.second;
    }
    return applicable;
}

// Builds one row per combination of domain, solver and test. A test whose products fall into two
// domains therefore appears twice, with the same parameters in both rows.
py::object tests_catalog() {
    QueryScope scope;  // one lookup per alias for the whole query
    py::list rows;
    py::object solvers = reg("_all_solvers")();
    for (py::handle alias_h : solvers) {
        py::object alias = py::reinterpret_borrow<py::object>(alias_h);
        py::object record = reg("get_solver_config")(alias);
        if (record.is_none() || !truthy(record)) continue;
        py::object products = get(record, "products");
        if (!truthy(products)) products = py::dict();
        // The empty product name asks for all tests. The cast needs no check because
        // get_solver_tests returns a dict on each of its paths.
        py::dict tests = py::reinterpret_borrow<py::dict>(get_solver_tests(alias, py::str("")));
        for (auto test : tests) {
            py::object entry = py::reinterpret_borrow<py::object>(test.second);
            py::object listed = entry.attr("get")("products");
            if (!truthy(listed)) listed = py::list();

            // Domains are collected without repeats: products A and B in "x" and C in "y" give
            // ["x", "y"], hence two rows for the test.
            py::list domains;
            for (py::handle product : products.attr("items")()) {
                py::object name = product[py::int_(0)];
                // A test that lists no products draws domains from all products of the contract;
                // one that lists some draws only from those.
                if (truthy(listed) && !listed.contains(name)) continue;
                py::object domain = product[py::int_(1)].attr("get")("domain");
                if (!truthy(domain) || domains.contains(domain)) continue;
                domains.append(domain);
            }
            // When no matching product declares a domain, the solver's own domain stands in, or ""
            // if it has none. Without this the row loop below would run zero times and the test
            // would vanish from the catalogue.
            if (domains.empty()) {
                py::object own = get(record, "domain");
                domains.append(own.is_none() ? py::str("") : own);
            }

            py::object parameters = entry.attr("get")("parameters");
            py::object description = entry.attr("get")("description", "");
            for (py::handle domain : domains) {
                py::dict row;
                row["domain"] = domain;
                row["solver"] = alias;
                row["test"] = test.first;
                row["description"] = description;
                // Absent or empty values become an empty dict and an empty list, so a reader of
                // the rows does not have to handle None.
                row["parameters"] = truthy(parameters) ? parameters : py::dict();
                row["products"] = truthy(listed) ? listed : py::list();
                rows.append(row);
            }
        }
    }
    // itemgetter with three keys returns a tuple, so rows are ordered by domain, then by solver
    // within a domain, then by test name.
    py::object key = import_attr("operator", "itemgetter")("domain", "solver", "test");
    return py::module_::import("builtins").attr("sorted")(rows, py::arg("key") = key);
}

// Returns (preset, None) on success and (None, message) on the first problem found; a partly
// filled preset is never returned. Arguments of the wrong type are left to require_str instead of
// being reported in the tuple.
py::object resolve_test_preset(py::object alias, py::object test_name, py::object product_name) {
    require_str(alias, "alias");
    require_str(test_name, "test_name");
    require_str(product_name, "product_name");
    // The tests are fetched unfiltered so that a name the solver does not have and a test that
    // exists but is not meant for this product get different messages.
    py::object tests = get_solver_tests(alias, py::str(""));
    if (!tests.contains(test_name)) {
        return py::make_tuple(py::none(), msg("Unknown test '{}' for solver '{}'. Available: {}", test_name, alias,
                                              applicable_names(tests, product_name)));
    }
    py::object entry = tests[test_name];
    if (!truthy(test_applies_to(entry, product_name))) {
        return py::make_tuple(py::none(),
                              msg("Test '{}' is not declared for product '{}' by solver '{}'. "
                                  "Available for this product: {}",
                                  test_name, product_name, alias, applicable_names(tests, product_name)));
    }
    py::object parameters = entry.attr("get")("parameters");
    // A test without parameters is valid and resolves to an empty preset.
    if (!truthy(parameters)) parameters = py::dict();
    if (!is_dict(parameters))
        return py::make_tuple(py::none(), msg("Test '{}' for solver '{}' has malformed parameters", test_name, alias));

    py::dict preset;
    py::object file_keys;  // the path inputs, looked up at the first preset value
    for (auto item : py::reinterpret_borrow<py::dict>(parameters)) {
        // The value is turned into text because it goes through the same validation as an
        // override: True is checked as "true" and 0.5 as "0.5".
        py::str text = override_text(item.second);
        py::tuple checked = validate_solver_override(alias, py::reinterpret_borrow<py::object>(item.first), text,
                                                     product_name);
        if (!checked[1].is_none())
            return py::make_tuple(py::none(), msg("Test '{}' for solver '{}': {}", test_name, alias, checked[1]));
        // A file that the contract's test names is sent with the run: like a
        // solver's default file it must lie in the working folder.
        if (!file_keys) file_keys = file_input_keys(alias, product_name);
        if (file_keys.contains(item.first) && !inside_working_folder(text)) {
            return py::make_tuple(py::none(),
                                  msg("Test '{}' for solver '{}': Parameter '{}' names '{}', which lies outside "
                                      "the working folder: a file that a solver's test names must lie in the "
                                      "working folder (pass it as an override to use it)",
                                      test_name, alias, item.first, text));
        }
        // The value stored is the one validation returned, not the raw value from the contract.
        preset[item.first] = checked[0];
    }
    return py::make_tuple(preset, py::none());
}

}  // namespace torvel::solver::cases
