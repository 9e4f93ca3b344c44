// Trajectory replay: the chassis sublayer of a product, the geometry alignment
// rules and body mesh lookup that it uses, and the disabled trajectory writer
// and mesh converter.
#pragma once

#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

namespace torvel::trajectory {

namespace py = pybind11;

inline constexpr const char* kModule = "torvel_platform.viz.trajectory";

// A name bound in the module's namespace (json, math, Path, Gf, Sdf, Usd,
// UsdGeom, and the module's own functions), read there at each call so that a
// host or a test may rebind it.
inline constexpr ModuleAttr module_attr{kModule};


// The default prim of `stage`, or None when it is missing or not valid.
py::object valid_default_prim(py::handle stage);

// ---------------------------------------------------------------- refusals (refusals.cpp)

[[noreturn]] void get_converter();
py::object write_trajectory_layer(py::object usda_path, py::object time_series,
                                  py::object manoeuvre, py::object fps);

// ---------------------------------------------------------------- alignment (alignment.cpp)

py::object read_double_attr(py::object prim, py::object names);
py::object get_geometry_yaw_deg(py::object stage);
py::object get_geometry_z_offset_m(py::object stage);
py::object get_body_xy_offset_m(py::object stage);
py::object chrono_quat_to_gf(py::object qw, py::object qx, py::object qy, py::object qz);
py::object yaw_deg_to_quat(py::object yaw_deg);

// ---------------------------------------------------------------- body STL (stl.cpp)

py::object resolve_body_stl(py::object stage, py::object usda_path);
py::object resolve_patch_stls(py::object stage, py::object usda_path);

// ---------------------------------------------------------------- chassis sublayer (chassis.cpp)

py::object ensure_chassis_prim(py::object usda_path);

}  // namespace torvel::trajectory
