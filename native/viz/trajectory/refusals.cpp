// The trajectory writer and the mesh converter factory: both disabled. The
// writer still checks its arguments, so that a caller learns of a wrong value
// before it learns that the feature is off.
#include "trajectory.hpp"

namespace torvel::trajectory {

void get_converter() {
    PyErr_SetString(PyExc_NotImplementedError, "stl_to_usd removed \u2014 trajectory viz is deferred");
    throw py::error_already_set();
}

py::object write_trajectory_layer(py::object usda_path, py::object time_series, py::object manoeuvre,
                                  py::object fps) {
    // fps is converted as an integer (and so refused) first, whatever else is wrong.
    int_param(fps, "fps");
    require_dict(time_series, "time_series");
    require_str(manoeuvre, "manoeuvre");
    PyErr_SetString(PyExc_RuntimeError, "trajectory persistence disabled \u2014 needs refactor over MCP");
    throw py::error_already_set();
}

}  // namespace torvel::trajectory
