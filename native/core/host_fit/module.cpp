// Host resource gate: the hardware probe, the physical core count, the
// advisory gate of a solver's declared requirements and the filter of
// solver-owned case keys.
#include "host_fit.hpp"

namespace torvel::host_fit {

std::optional<py::object> run_probe_program(const std::vector<std::string>& argv) {
    py::module_ subprocess = py::module_::import("subprocess");
    py::list args;
    for (const auto& a : argv) args.append(py::str(a));
    py::dict kwargs;
    kwargs["capture_output"] = true;
    kwargs["stdin"] = subprocess.attr("DEVNULL");
    kwargs["text"] = true;
    kwargs["encoding"] = "utf-8";
    kwargs["errors"] = "replace";
    kwargs["timeout"] = 5.0;
    try {
        // subprocess.run kills the program at the time-out and releases the
        // GIL while it waits.
        return subprocess.attr("run")(args, **kwargs);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(subprocess.attr("TimeoutExpired"))) return std::nullopt;
        throw;
    }
}

bool ordinary_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

namespace {
py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
}  // namespace

py::object floordiv(py::handle a, py::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object or_none(py::handle type) {
    return checked(PyNumber_Or(type.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
}
bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace torvel::host_fit

PYBIND11_MODULE(host_fit, m) {
    using namespace torvel::host_fit;
    m.doc() = "Host resource gate: hardware probe, physical cores, the advisory gate of a "
              "solver's declared requirements and the filter of solver-owned case keys.";
    // Bound when the module loads; looked up here at each call.
    m.attr("get_solver_config") = torvel::import_attr("torvel_platform.core.solver", "get_solver_config");
    bind_cores(m);
    bind_probe(m);
    bind_gate(m);
    bind_overrides(m);
}
