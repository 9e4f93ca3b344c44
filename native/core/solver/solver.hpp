// Internals of the solver registry shared by the files of native/core/solver.
//
// Module state (paths, caches, the logger) lives in the module's __dict__ and
// is read there at every call, so that a host or a test may rebind it. The
// functions below reach the module through `mod()`; the ones that other parts
// of the registry may want to swap in tests are called through the module's
// attributes (`call_attr`).
#pragma once

#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>
#include <torvel/py_items.hpp>

#include <functional>
#include <optional>
#include <string>

namespace torvel::solver {

namespace py = pybind11;

inline constexpr const char* kModuleName = "torvel_platform.core.solver";
inline constexpr const char* kLoggerName = "torvel.solver";

// ------------------------------------------------------------------ module

// The solver extension module (set once while it initialises).
py::module_ mod();
// A value of the module's __dict__; AttributeError when it is missing.
py::object attr(const char* name);
void set_attr(const char* name, py::handle value);
// module.<name>(*args): the current binding of a module function.
template <typename... Args>
py::object call_attr(const char* name, Args&&... args) {
    return attr(name)(std::forward<Args>(args)...);
}
// logger.<level>(fmt, *args) through the module's `logger`.
template <typename... Args>
void mlog(const char* level, const char* fmt, Args&&... args) {
    attr("logger").attr(level)(fmt, std::forward<Args>(args)...);
}

// ------------------------------------------------------------------ small helpers

bool is_dict(py::handle v);
bool is_list(py::handle v);
bool is_str(py::handle v);
// The interned text object of a key name (borrowed; kept for the process).
PyObject* key_object(const char* key);
// d[key] = value for a dict, the key taken as its interned text.
void dict_set(py::handle d, const char* key, py::handle value);
// d.get(key) for a dict, else nullopt when the key is missing (or d is no dict).
std::optional<py::object> dict_get(py::handle d, const char* key);
py::object dict_get_or(py::handle d, const char* key, py::handle fallback);
// A new shallow copy of a dict (py::dict(obj) would share a dict, not copy it).
py::dict dict_copy(py::handle d);
// d[key] for any hashable key object, else nullopt.
std::optional<py::object> dict_find(py::handle d, py::handle key);

// ------------------------------------------------------------------ registry files

// Exclusive advisory lock of the user registry. Re-entrant on one thread, so a
// writer that holds it may call _save_user_registry (which takes it too).
class RegistryLock {
public:
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// Strict read for writers: the `solvers` mapping of the user registry (a new
// empty dict when the file is missing or empty), or the error mapping naming
// the file when it exists but does not parse or is not shaped
// {"solvers": {alias: entry}}. Keys read as numbers are taken as their text.
// Returns (solvers, None) or (None, error mapping).
py::tuple load_user_registry_strict();

// Load, change and save the user registry under the writer lock. `change`
// receives the strictly loaded solvers mapping and returns true to save it.
// After a save the merged view is dropped (_registry_reload). Returns None, or
// the error mapping when the registry could not be read (nothing is written).
py::object update_user_registry(const std::function<bool(py::dict)>& change);

// Text keys for a mapping read from YAML (a key `7:` becomes "7"); the same
// object when every key is already a text. The first of two keys with the same
// text wins.
py::dict text_keys(py::dict d, const char* what);

// ------------------------------------------------------------------ enrichment

// While a QueryScope is open on this thread, each alias is looked up at most
// once: _enrich_config answers repeated lookups from a per-query memo, so a
// dead endpoint costs one time-out per public query. Scopes nest.
class QueryScope {
public:
    QueryScope();
    ~QueryScope();
    QueryScope(const QueryScope&) = delete;
    QueryScope& operator=(const QueryScope&) = delete;
};
// Drop one alias (or all, with None) from the open query memo, if any.
void forget_in_query(py::handle alias);

// True when the record lists `domain` (plain text equality) in a `domains`
// list; a record without a list serves nothing.
bool serves_domain(py::handle record, py::handle domain);

// ------------------------------------------------------------------ bindings

void bind_files(py::module_& m);
void bind_contract(py::module_& m);
void bind_enrich(py::module_& m);
void bind_schemas(py::module_& m);

}  // namespace torvel::solver
