// The trajectory writer and the mesh converter factory: both disabled. The
// writer still checks its arguments, so that a caller learns of a wrong value
// before it learns that the feature is off.
#include "trajectory.hpp"

namespace torvel::trajectory {

void get_converter() {
    PyErr_SetString(PyExc_NotImplementedError, "stl_to_usd removed \u2014 trajectory viz is deferred");
    throw py::error_already_set();
}

namespace {

// fps: an int as it is, any other number through int() (a float truncated
// toward zero; a non-finite float fails there), anything else refused.
void check_fps(py::handle fps) {
    if (PyLong_Check(fps.ptr())) return;
    static py::object* number = new py::object(py::module_::import("numbers").attr("Number"));
    if (py::isinstance(fps, *number)) {
        PyObject* as_int = PyNumber_Long(fps.ptr());
        if (as_int == nullptr) throw py::error_already_set();
        Py_DECREF(as_int);
        return;
    }
    throw py::type_error("Argument 'fps' has incorrect type (expected int, got " + type_name(fps) + ")");
}

}  // namespace

py::object write_trajectory_layer(py::object usda_path, py::object time_series, py::object manoeuvre,
                                  py::object fps) {
    check_fps(fps);
    require_arg_dict(time_series, "time_series");
    require_arg_str(manoeuvre, "manoeuvre");
    PyErr_SetString(PyExc_RuntimeError, "trajectory persistence disabled \u2014 needs refactor over MCP");
    throw py::error_already_set();
}

}  // namespace torvel::trajectory
