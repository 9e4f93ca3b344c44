// Product diffs: two products through their flat product specs, and a
// product against one of its benchmarked competitors on the composed stage.
#include "writer.hpp"

namespace torvel::product_stage {

namespace {

// An integer (booleans included) or a float.
bool numeric(py::handle v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

py::tuple triple(py::handle a, py::handle b) {
    if (numeric(a) && numeric(b)) {
        PyObject* d = PyNumber_Subtract(a.ptr(), b.ptr());
        if (d == nullptr) throw py::error_already_set();
        return py::make_tuple(a, b, py::reinterpret_steal<py::object>(d));
    }
    return py::make_tuple(a, b, py::none());
}

py::list sorted(py::handle items) { return import_attr("builtins", "sorted")(items); }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Attribute names of a prim outside the provenance namespace.
py::set compared_names(py::handle prim) {
    py::set names;
    for (py::handle attr : prim.attr("GetAttributes")()) {
        py::object name = attr.attr("GetName")();
        if (!starts_with(utf8(name), "torvel:provenance:")) names.add(name);
    }
    return names;
}

// The attribute's value at the default time, None without a valid attribute.
py::object value_of(py::handle prim, py::handle name) {
    py::object attr = prim.attr("GetAttribute")(name);
    if (attr.is_none() || !truthy(attr)) return py::none();
    return attr.attr("Get")();
}

}  // namespace

py::object diff_products(py::object path_a, py::object path_b, py::object attrs) {
    require_list(attrs, "attrs", true);
    py::dict a = load_product(path_a);
    py::dict b = load_product(path_b);

    py::list keys;
    if (!attrs.is_none() && py::len(attrs) > 0) {
        // A copy of the caller's list: comparing a key may run code that
        // changes that list.
        keys = py::reinterpret_steal<py::list>(PyList_GetSlice(attrs.ptr(), 0, PY_SSIZE_T_MAX));
        if (!keys) throw py::error_already_set();
    } else {
        py::list shared;
        for (auto item : a) {
            if (b.contains(item.first) && numeric(item.second) && numeric(b[item.first]))
                shared.append(item.first);
        }
        keys = sorted(shared);
    }
    py::dict out;
    for (py::handle k : keys) {
        if (out.contains(k)) continue;
        out[k] = triple(a.attr("get")(k), b.attr("get")(k));
    }
    return out;
}

py::object diff_against_benchmark(py::object usda_path, py::object competitor_name) {
    require_str(competitor_name, "competitor_name");
    py::object stage = usd().attr("Stage").attr("Open")(py::str(fspath(usda_path)));
    py::object own = stage.attr("GetDefaultPrim")();

    // A product without a default prim has no competitors; a name that is no
    // valid prim name cannot be one either.
    py::object competitor = py::none();
    py::list available;
    if (truthy(own)) {
        py::object group_path = own.attr("GetPath")().attr("AppendChild")("Competitors");
        py::object path = group_path.attr("AppendChild")(competitor_name);
        if (!truthy(path.attr("isEmpty"))) {
            py::object prim = stage.attr("GetPrimAtPath")(path);
            if (truthy(prim)) competitor = prim;
        }
        if (competitor.is_none()) {
            py::object group = stage.attr("GetPrimAtPath")(group_path);
            if (truthy(group))
                for (py::handle child : group.attr("GetChildren")())
                    available.append(child.attr("GetName")());
        }
    }
    if (competitor.is_none())
        throw py::value_error("Competitor '" + utf8(competitor_name) +
                              "' not found. Available: " + repr_of(available));

    py::set own_names = compared_names(own);
    py::set other_names = compared_names(competitor);
    py::list shared;
    for (py::handle n : own_names)
        if (other_names.contains(n)) shared.append(n);
    py::dict out;
    for (py::handle n : sorted(shared)) out[n] = triple(value_of(own, n), value_of(competitor, n));
    return out;
}

}  // namespace torvel::product_stage
