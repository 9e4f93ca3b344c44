// The case override filter: keys that a solver owns (its contract's
// overrides.reject) are taken out of the case before it is handed over.
#include "host_fit.hpp"

#include <torvel/yaml_bounds.hpp>

#include <exception>

namespace torvel::host_fit {

namespace {

py::tuple unchanged(py::object case_yaml) { return py::make_tuple(case_yaml, py::list()); }

py::tuple filter_overrides(py::object solver, py::object case_yaml) {
    require_str(solver, "solver");
    require_str(case_yaml, "case_yaml");
    py::module_ yaml = py::module_::import("yaml");

    // Every case passes here on its way to a solver: one whose aliases expand
    // beyond the bound is refused whatever the solver owns. Whether the text
    // reads as YAML at all matters only when there is a key to take out.
    py::object doc;
    std::exception_ptr unreadable;
    bool yaml_error = false;
    try {
        doc = load_yaml_bounded(case_yaml, yaml.attr("SafeLoader"), "The case text");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        yaml_error = e.matches(yaml.attr("YAMLError"));
        unreadable = std::current_exception();
    }

    py::object record = attr("get_solver_config")(solver);
    if (record.is_none() || !truthy(record)) return unchanged(case_yaml);
    py::object overrides = record.attr("get")("overrides", py::dict());
    py::object reject = overrides.attr("get")("reject", py::list());
    // A lone text names one key (not the set of its characters).
    if (PyUnicode_Check(reject.ptr())) {
        py::list one;
        one.append(reject);
        reject = one;
    }
    PyObject* owned_raw = PySet_New(reject.ptr());
    if (owned_raw == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(owned_raw);
    if (PySet_GET_SIZE(owned.ptr()) == 0) return unchanged(case_yaml);

    if (unreadable) {
        if (yaml_error) return unchanged(case_yaml);
        std::rethrow_exception(unreadable);
    }
    if (!PyDict_Check(doc.ptr())) return unchanged(case_yaml);

    py::list removed;
    for (py::handle key : py::list(doc)) {
        if (!owned.contains(key)) continue;
        if (PyDict_DelItem(doc.ptr(), key.ptr()) != 0) throw py::error_already_set();
        removed.append(key);
    }
    if (removed.empty()) return unchanged(case_yaml);

    py::dict options;
    options["default_flow_style"] = false;
    options["sort_keys"] = false;
    py::object text = yaml.attr("safe_dump")(doc, **options);
    py::list warnings;
    for (py::handle key : removed)
        warnings.append(py::str("stripped rejected param '" + text_of(key) + "' from case.yaml (solver owns it)"));
    return py::make_tuple(text, warnings);
}

}  // namespace

void bind_overrides(py::module_& m) {
    m.def("filter_overrides", &filter_overrides, py::arg("solver"), py::arg("case_yaml"),
          "Take the keys that the solver owns out of the case: (case text, warning lines).");
}

}  // namespace torvel::host_fit
