// Trajectory replay: the module's namespace, its small shared helpers and its
// binding block.
#include "trajectory.hpp"

#include <torvel/module_init.hpp>

namespace torvel::trajectory {

py::object valid_default_prim(py::handle stage) {
    py::object prim = stage.attr("GetDefaultPrim")();
    if (!truthy(prim) || !truthy(prim.attr("IsValid")())) return py::none();
    return prim;
}

}  // namespace torvel::trajectory

TORVEL_MODULE(trajectory, m) {
    namespace py = pybind11;
    namespace tr = torvel::trajectory;
    m.doc() = "Trajectory replay: the chassis sublayer of a product, its geometry alignment and body mesh "
              "lookup; writing trajectory layers and converting meshes are disabled.";

    // The names the functions below look up at each call.
    m.attr("json") = py::module_::import("json");
    m.attr("math") = py::module_::import("math");
    m.attr("Path") = torvel::import_attr("pathlib", "Path");
    m.attr("Gf") = torvel::import_attr("pxr", "Gf");
    m.attr("Sdf") = torvel::import_attr("pxr", "Sdf");
    m.attr("Usd") = torvel::import_attr("pxr", "Usd");
    m.attr("UsdGeom") = torvel::import_attr("pxr", "UsdGeom");

    m.attr("WHEEL_NAMES") =
        py::make_tuple("wheel_front_left", "wheel_front_right", "wheel_rear_left", "wheel_rear_right");

    m.def(
        "_get_converter", []() -> py::object { tr::get_converter(); },
        "The STL to USD mesh converter factory; removed, it always raises NotImplementedError.");
    m.def("_get_geometry_yaw_deg", &tr::get_geometry_yaw_deg, py::arg("stage"),
          "Static yaw of the authored geometry about Z, in degrees (0.0 without one).");
    m.def("_read_double_attr", &tr::read_double_attr, py::arg("prim"), py::arg("names"),
          "The first of the named attributes that holds a value readable as a float, or None.");
    m.def("_get_geometry_z_offset_m", &tr::get_geometry_z_offset_m, py::arg("stage"),
          "Vertical offset of the body mesh in metres: the explicit value, else -cg height + trim.");
    m.def("_get_body_xy_offset_m", &tr::get_body_xy_offset_m, py::arg("stage"),
          "Plan offset (dx, dy) in metres: minus the mean origin of the cadGeometry JSON entries.");
    m.def("_resolve_body_stl", &tr::resolve_body_stl, py::arg("stage"), py::arg("usda_path"),
          "The existing body STL file named by the default prim's cadGeometry asset path, or None.");
    m.def("_resolve_patch_stls", &tr::resolve_patch_stls, py::arg("stage"), py::arg("usda_path"),
          "The surface patches of the product: [(\"body\", STL path)] or [].");
    m.def("ensure_chassis_prim", &tr::ensure_chassis_prim, py::arg("usda_path"),
          "Write chassis_geometry.usda beside the product's root file and list it in the root layer.");
    m.def("_chrono_quat_to_gf", &tr::chrono_quat_to_gf, py::arg("qw"), py::arg("qx"), py::arg("qy"),
          py::arg("qz"), "Gf.Quatd of a rotation given as (w, x, y, z).");
    m.def("_yaw_deg_to_quat", &tr::yaw_deg_to_quat, py::arg("yaw_deg"),
          "Gf.Quatd of a rotation by yaw_deg degrees about +Z.");
    m.def("write_trajectory_layer", &tr::write_trajectory_layer, py::arg("usda_path"), py::arg("time_series"),
          py::arg("manoeuvre"), py::arg("fps") = 100,
          "Writing a run's trajectory into a product; disabled, it checks its arguments and raises RuntimeError.");
}
