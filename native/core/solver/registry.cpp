// Solver registry: module state and the binding of the registry half of the
// module (registry files, contracts, enriched records, domain schemas, routing).
#include "solver.hpp"

#include <string_view>
#include <unordered_map>

namespace torvel::solver {

namespace {
PyObject* g_module = nullptr;  // owned reference, kept for the process

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Interned text objects of the names the registry looks up, made on first use
// and kept for the process: a lookup then costs no new text object and no
// hashing on the interpreter's side.
std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>>* g_keys = nullptr;
}  // namespace

PyObject* key_object(const char* key) {
    if (g_keys == nullptr) g_keys = new std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>>();
    std::string_view name(key);
    if (auto it = g_keys->find(name); it != g_keys->end()) return it->second;
    PyObject* text = PyUnicode_InternFromString(key);
    if (text == nullptr) throw py::error_already_set();
    g_keys->emplace(std::string(name), text);
    return text;
}

void dict_set(py::handle d, const char* key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key_object(key), value.ptr()) != 0) throw py::error_already_set();
}

py::module_ mod() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object attr(const char* name) {
    PyObject* dict = PyModule_GetDict(g_module);
    PyObject* value = PyDict_GetItemWithError(dict, key_object(name));  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::attribute_error(std::string("module '") + kModuleName + "' has no attribute '" +
                                  name + "'");
    }
    return py::reinterpret_borrow<py::object>(value);
}

void set_attr(const char* name, py::handle value) {
    dict_set(PyModule_GetDict(g_module), name, value);
}

bool is_dict(py::handle v) { return PyDict_Check(v.ptr()); }
bool is_list(py::handle v) { return PyList_Check(v.ptr()); }
bool is_str(py::handle v) { return PyUnicode_Check(v.ptr()); }

std::optional<py::object> dict_get(py::handle d, const char* key) {
    if (!PyDict_Check(d.ptr())) return std::nullopt;
    PyObject* value = PyDict_GetItemWithError(d.ptr(), key_object(key));  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object dict_get_or(py::handle d, const char* key, py::handle fallback) {
    auto v = dict_get(d, key);
    return v ? *v : py::reinterpret_borrow<py::object>(fallback);
}

py::dict dict_copy(py::handle d) {
    PyObject* copy = PyDict_Copy(d.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

std::optional<py::object> dict_find(py::handle d, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(value);
}

void bind_registry(py::module_& m) {
    Py_INCREF(m.ptr());
    g_module = m.ptr();

    // Load-time imports: logging, subprocess, the path type, YAML, the home folder.
    m.attr("logging") = py::module_::import("logging");
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("yaml") = py::module_::import("yaml");
    py::object home = py::module_::import("torvel_platform.core.paths").attr("TORVEL_HOME");
    m.attr("TORVEL_HOME") = home;

    // Constants and process state, in the order the registry creates them.
    m.attr("logger") = get_logger(kLoggerName);
    m.attr("_REGISTRY_FILE") = path_join(home, "solvers-registry.yaml");
    py::object defaults = path_join(path_join(package_dir("torvel_platform").attr("resolve")(), "data"),
                                    "solvers-defaults.yaml");
    m.attr("_DEFAULTS_FILE") = defaults;
    m.attr("_MIRROR_FILE") = path_join(home, "registry-mirror.yaml");
    m.attr("_registry_cache") = py::none();
    m.attr("_registry_mtime") = py::make_tuple(0.0, 0.0);
    m.attr("_PUBLIC_REGISTRY_URL") = "https://registry.torvel.dev/solvers/registry.yaml";
    m.attr("_IN_MEMORY_CACHE") = py::dict();
    m.attr("_kpi_domains_cache") = py::none();
    // Address of the published solver contract, named in configuration errors.
    m.attr("_SOLVER_CONTRACT_URL") = "https://docs.torvel.dev/solver-contract";
    // Time-outs (seconds) of the endpoint contract fetch and the local image test.
    m.attr("_ENDPOINT_TIMEOUT") = 10.0;
    m.attr("_IMAGE_INSPECT_TIMEOUT") = 5.0;

    bind_files(m);
    bind_contract(m);
    bind_enrich(m);
    bind_schemas(m);
}

}  // namespace torvel::solver
