// Inputs and the case, test presets, registration, the public registry and
// products: the functions of the solver module that build on its registry.
//
// Registry functions (lookups, caches, registry files) are reached through
// the module's own attributes, read at each call, so that a host or a test may
// rebind them.
#pragma once

#include <torvel/common.hpp>

#include "solver.hpp"

#include <string>

namespace torvel::solver::cases {

namespace py = pybind11;

inline constexpr const char* kModule = "torvel_platform.core.solver";

// The module attribute `name` (a registry function or a cache).
inline constexpr ModuleAttr reg{kModule};

// logger.<level>(fmt, *args) through the module's `logger`, read at each call.
template <typename... Args>
void slog(const char* level, const char* fmt, Args&&... args) {
    reg("logger").attr(level)(fmt, std::forward<Args>(args)...);
}

// A message built by the interpreter's str.format: texts go in as they are
// (a file name with undecodable bytes included), other values as str(value).
template <typename... Args>
py::str msg(const char* pattern, Args&&... args) {
    return py::str(pattern).attr("format")(std::forward<Args>(args)...);
}

// Plain text of a value for messages: the text itself, else str(value).
inline std::string txt(py::handle value) {
    return PyUnicode_Check(value.ptr()) ? utf8(value) : text_of(value);
}

// mapping.get(key, fallback) through the object's own `get`.
inline py::object get(py::handle mapping, const char* key, py::handle fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

inline bool is_dict(py::handle value) { return PyDict_Check(value.ptr()); }

// Load, change and save the user registry under the registry's writer lock
// (`_update_user_registry`): `change` gets the solvers mapping and returns true
// to save it; the merged view is dropped after a save. Gives None, or the
// registry's error mapping when the file cannot be read safely (nothing is
// written then).
template <typename Change>
py::object update_user_registry(Change change) {
    py::cpp_function callback([change](py::dict solvers) -> bool { return change(solvers); });
    return reg("_update_user_registry")(callback);
}

// ---------------------------------------------------------------- inputs and the case
py::object get_solver_inputs(py::object alias, py::object product_name);
py::object cast_param_value(py::object raw, py::object ptype);
py::object validate_solver_override(py::object alias, py::object key, py::object raw_value,
                                    py::object product_name);
py::object file_input_keys(py::object alias, py::object product_name);
py::object collect_file_inputs(py::object merged, py::object alias, py::object product_name);
py::object merge_solver_inputs(py::object product_props, py::object alias, py::object overrides,
                               py::object product_name, py::object design_keys);

// Whether a path text that a solver's contract gave is relative (no leading
// tilde) and resolves, links followed, inside the current working folder: the
// only files that a contract may make the system send.
bool inside_working_folder(py::handle text);

// ---------------------------------------------------------------- test presets
py::object test_applies_to(py::object tcfg, py::object product_name);
py::object get_solver_tests(py::object alias, py::object product_name);
py::object tests_catalog();
py::object resolve_test_preset(py::object alias, py::object test_name, py::object product_name);

// ---------------------------------------------------------------- registration
py::object register_external_solver(py::object image, py::object alias);
py::object unregister_external_solver(py::object alias);
py::object list_external_solvers();
py::object get_image_digest(py::object image);

// ---------------------------------------------------------------- public registry
py::object fetch_public_registry(py::object registry_url);
py::object list_public_solvers(py::object registry_url);
py::object update_solver_tiers(py::object registry_url);

// ---------------------------------------------------------------- products
py::object get_solvers_for_product(py::object product_name);
py::object get_available_product_names();
py::object get_product_domain(py::object product_name);
py::object get_product_description(py::object product_name);

}  // namespace torvel::solver::cases
