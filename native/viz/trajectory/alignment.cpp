// Static alignment of a product's body mesh, read from its default prim: the
// yaw, the vertical offset and the plan offset; and the two quaternion
// conversions of a replay pose.
#include "trajectory.hpp"

#include <optional>
#include <vector>

namespace torvel::trajectory {

namespace {

bool is_type_or_value_error(const py::error_already_set& e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError);
}

// The attribute `name` of `prim` when it carries an authored value, else None.
py::object authored_attr(py::handle prim, const char* name) {
    py::object attr = prim.attr("GetAttribute")(py::str(name));
    if (!truthy(attr)) return py::none();
    if (!truthy(attr.attr("IsValid")())) return py::none();
    if (!truthy(attr.attr("HasAuthoredValue")())) return py::none();
    return attr;
}

// float(attr.Get()), or nothing when getting or converting it raises
// TypeError or ValueError.
std::optional<py::object> float_value(py::handle attr) {
    try {
        return to_float(attr.attr("Get")());
    } catch (py::error_already_set& e) {
        if (!is_type_or_value_error(e)) throw;
        return std::nullopt;
    }
}

}  // namespace

py::object read_double_attr(py::object prim, py::object names) {
    require_tuple(names, "names");
    // A snapshot of the names: the loop calls into the library.
    std::vector<py::object> wanted;
    for (py::handle name : names) wanted.push_back(py::reinterpret_borrow<py::object>(name));
    for (const py::object& name : wanted) {
        py::object attr = prim.attr("GetAttribute")(name);
        if (!truthy(attr) || !truthy(attr.attr("IsValid")()) || !truthy(attr.attr("HasAuthoredValue")()))
            continue;
        if (auto value = float_value(attr)) return *value;
    }
    return py::none();
}

py::object get_geometry_yaw_deg(py::object stage) {
    py::object prim = valid_default_prim(stage);
    if (prim.is_none()) return py::float_(0.0);
    py::object attr = authored_attr(prim, "torvel:geometry:chassis_yaw_deg");
    if (attr.is_none()) return py::float_(0.0);
    if (auto value = float_value(attr)) return *value;
    return py::float_(0.0);
}

py::object get_geometry_z_offset_m(py::object stage) {
    py::object prim = valid_default_prim(stage);
    if (prim.is_none()) return py::float_(0.0);

    // An explicit offset wins as it stands; one that does not read as a number
    // gives way to the automatic value.
    py::object attr = authored_attr(prim, "torvel:geometry:chassis_z_offset_m");
    if (!attr.is_none()) {
        if (auto value = float_value(attr)) return *value;
    }

    py::object reader = module_attr("_read_double_attr");
    py::object cg = reader(prim, py::make_tuple("cgHeight", "cg_height"));
    py::object trim = reader(prim, py::make_tuple("torvel:replay:z_trim_m"));
    if (cg.is_none() && trim.is_none()) return py::float_(0.0);
    // The centre of gravity lowers the mesh by its height; the trim raises it.
    double a = cg.is_none() ? 0.0 : as_double(cg);
    double b = trim.is_none() ? 0.0 : as_double(trim);
    if (a == 0.0) a = 0.0;
    if (b == 0.0) b = 0.0;
    return py::float_(-a + b);
}

py::object get_body_xy_offset_m(py::object stage) {
    py::object prim = valid_default_prim(stage);
    py::tuple neutral = py::make_tuple(0.0, 0.0);
    if (prim.is_none()) return neutral;
    py::object attr = authored_attr(prim, "cadGeometry");
    if (attr.is_none()) return neutral;

    py::object document;
    try {
        document = module_attr("json").attr("loads")(attr.attr("Get")());
    } catch (py::error_already_set& e) {
        if (!is_type_or_value_error(e)) throw;
        return neutral;
    }

    // The plan origin of every entry that carries one; a document that is not
    // an object has no values() and raises, as does an origin that cannot be
    // read as two numbers.
    py::list xs, ys;
    py::object values = document.attr("values")();
    for (py::handle entry : values) {
        py::object origin = py::none();
        if (PyDict_Check(entry.ptr())) origin = entry.attr("get")("origin");
        if (!truthy(origin) || py::len(origin) < 2) continue;
        xs.append(to_float(origin[py::int_(0)]));
        ys.append(to_float(origin[py::int_(1)]));
    }
    if (py::len(xs) == 0) return neutral;

    // The interpreter's own sum, so the mean is the one its arithmetic gives.
    py::object sum = py::module_::import("builtins").attr("sum");
    double mid_x = as_double(sum(xs)) / static_cast<double>(py::len(xs));
    double mid_y = as_double(sum(ys)) / static_cast<double>(py::len(ys));
    return py::make_tuple(-mid_x, -mid_y);
}

py::object chrono_quat_to_gf(py::object qw, py::object qx, py::object qy, py::object qz) {
    const double w = as_double(qw), x = as_double(qx), y = as_double(qy), z = as_double(qz);
    py::object gf = module_attr("Gf");
    return gf.attr("Quatd")(w, gf.attr("Vec3d")(x, y, z));
}

py::object yaw_deg_to_quat(py::object yaw_deg) {
    const double yaw = as_double(yaw_deg);
    py::object math = module_attr("math");
    py::object half = math.attr("radians")(yaw) * py::float_(0.5);
    py::object gf = module_attr("Gf");
    return gf.attr("Quatd")(math.attr("cos")(half), gf.attr("Vec3d")(0.0, 0.0, math.attr("sin")(half)));
}

}  // namespace torvel::trajectory
