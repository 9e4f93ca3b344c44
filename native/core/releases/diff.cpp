// What changed between two releases of a product: the composed snapshots and
// each captured layer on its own.
#include "releases.hpp"

namespace torvel::releases {

namespace {

bool is_number(py::handle value) {
    // int, float and their subclasses; bool is an int.
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// Uses Python's own inequality, so 1 and 1.0 count as equal. One and the same object is equal to
// itself without its comparison being called. An error in the comparison is raised, not read as a
// difference.
bool differ(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// B minus A by the interpreter's arithmetic, as a float; None unless both are numbers.
py::object delta_of(py::handle a, py::handle b) {
    if (!is_number(a) || !is_number(b)) return py::none();
    // Subtracts before converting, so large integers keep their precision: 2**60 + 1 against 2**60
    // gives 1.0, whereas converting both to float first would give 0.0.
    PyObject* diff = PyNumber_Subtract(b.ptr(), a.ptr());
    if (diff == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(diff);
    PyObject* as_float = PyNumber_Float(owned.ptr());
    if (as_float == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(as_float);
}

py::dict entry(py::handle key, py::handle a, py::handle b, py::object delta, py::list layers) {
    py::dict out;
    out["key"] = key;
    out["a"] = a;
    out["b"] = b;
    out["delta"] = std::move(delta);
    out["layers"] = std::move(layers);
    return out;
}

// Sorts in place: the py::list argument is a reference to the caller's list, not a copy of its
// items.
py::list sorted_list(py::list names) {
    names.attr("sort")();
    return names;
}

// Keys of `x` that `y` holds (or lacks), in ascending order.
py::list common_keys(py::handle x, py::handle y, bool in_y) {
    // With in_y false this is a set difference: x keys {a, b} and y keys {b, c} give [a], and with
    // in_y true they give [b].
    py::list out;
    for (py::handle key : x) {
        int has = PySequence_Contains(y.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if ((has == 1) == in_y) out.append(key);
    }
    return sorted_list(out);
}

py::object get_or_empty(py::handle mapping, py::handle key) {
    return mapping.attr("get")(key, py::dict());
}

bool holds(py::handle mapping, py::handle key) {
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

py::list one_layer(py::handle name) {
    py::list out;
    out.append(name);
    return out;
}

}  // namespace

// Compares the composed attributes first, then each captured layer separately. An attribute can
// therefore differ in a layer while its composed value is unchanged.
py::dict diff_releases(py::handle usda_path, py::handle version_a, py::handle version_b) {
    require_str(version_a, "version_a");
    require_str(version_b, "version_b");
    py::object product = py::module_::import("pathlib").attr("Path")(usda_path).attr("stem");

    py::dict release_a = read_release(usda_path, version_a);
    py::dict release_b = read_release(usda_path, version_b);
    auto missing = [&](py::handle version) {
        return error_result("no release " + repr_of(version) + " for " + text_of(product));
    };
    // An empty dict from read_release stands for a release that was not found. When both are
    // missing, only version_a is named in the error.
    if (release_a.empty()) return missing(version_a);
    if (release_b.empty()) return missing(version_b);

    py::object attrs_a = release_a["attributes"];
    py::object attrs_b = release_b["attributes"];
    // A release without layer_attributes is treated as having no layers, so the composed
    // comparison still works.
    py::object layers_a = release_a.attr("get")("layer_attributes", py::dict());
    py::object layers_b = release_b.attr("get")("layer_attributes", py::dict());

    // The captured layers that author `key` on either side: A's layers first.
    auto layers_for = [&](py::handle key) {
        py::list taken;
        for (py::handle side : {layers_a, layers_b}) {
            for (py::handle name : side) {
                // A name found in both releases is met twice by the outer loop; this keeps it from
                // being listed twice.
                if (holds(taken, name)) continue;
                // Both sides are checked whichever one supplied the name, so a layer that authors
                // the key only in B is still found while walking A's names.
                if (holds(get_or_empty(layers_a, name), key) || holds(get_or_empty(layers_b, name), key))
                    taken.append(name);
            }
        }
        return taken;
    };

    py::list composed;
    // Takes only keys that both releases hold; the rest are reported by name in only_in_a and
    // only_in_b.
    for (py::handle key : common_keys(attrs_a, attrs_b, true)) {
        py::object a = attrs_a[key], b = attrs_b[key];
        if (differ(a, b)) composed.append(entry(key, a, b, delta_of(a, b), layers_for(key)));
    }

    py::list layer_names;
    for (py::handle name : layers_a) layer_names.append(name);
    for (py::handle name : layers_b)
        if (!holds(layers_a, name)) layer_names.append(name);
    py::dict layers;
    for (py::handle name : sorted_list(layer_names)) {
        py::object side_a = get_or_empty(layers_a, name), side_b = get_or_empty(layers_b, name);
        py::list changes;
        // Changes are grouped as altered, then added in B, then removed from A, with keys
        // ascending inside each group.
        for (py::handle key : common_keys(side_a, side_b, true)) {
            py::object a = side_a[key], b = side_b[key];
            if (differ(a, b)) changes.append(entry(key, a, b, delta_of(a, b), one_layer(name)));
        }
        // A key the layer has only in B, say with value 3, becomes a = None, b = 3 and no delta.
        for (py::handle key : common_keys(side_b, side_a, false))
            changes.append(entry(key, py::none(), side_b[key], py::none(), one_layer(name)));
        for (py::handle key : common_keys(side_a, side_b, false))
            changes.append(entry(key, side_a[key], py::none(), py::none(), one_layer(name)));
        // Layers without changes are left out, so an empty mapping means that no captured layer
        // differs.
        if (!changes.empty()) layers[name] = changes;
    }

    py::dict out;
    out["product"] = product;
    // Copied so that adding or replacing keys in the result does not alter the release's own
    // metadata dict.
    out["a"] = release_a["metadata"].attr("copy")();
    out["b"] = release_b["metadata"].attr("copy")();
    out["composed"] = composed;
    out["layers"] = layers;
    out["only_in_a"] = common_keys(attrs_a, attrs_b, false);
    out["only_in_b"] = common_keys(attrs_b, attrs_a, false);
    return out;
}

}  // namespace torvel::releases
