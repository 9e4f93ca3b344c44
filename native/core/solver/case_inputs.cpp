// Declared inputs of a solver, override validation, the case of one run and
// its file payloads.
#include "case.hpp"

#include <cmath>

namespace torvel::solver::cases {

namespace {

py::object os_path() { return py::module_::import("os.path"); }

// A leading tilde expanded; a relative text stays relative to the working folder.
py::object expand(py::handle text) { return os_path().attr("expanduser")(text); }

bool is_file(py::handle path_text) { return truthy(os_path().attr("isfile")(path_text)); }

std::string sorted_joined(py::handle keys) {
    py::list sorted = py::module_::import("builtins").attr("sorted")(keys);
    std::string out;
    for (py::handle k : sorted) {
        if (!out.empty()) out += ", ";
        out += txt(k);
    }
    return out;
}

py::tuple refused(const std::string& message) { return py::make_tuple(py::none(), py::str(message)); }

// PyObject_RichCompareBool, raising the interpreter's error (a text bound
// against a number gives its type error).
bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_nan(py::handle value) {
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr()));
}

// A path input whose value is the contract's own default may only name a file
// inside the working folder: a third-party contract must not make the system
// send an arbitrary local file.
void check_default_path(py::handle key, py::handle value, py::handle spec) {
    py::object fallback = get(spec, "default");
    if (fallback.is_none() || !value.equal(fallback)) return;
    const std::string text = utf8(value);
    py::object pathlib = py::module_::import("pathlib");
    bool inside = false;
    if (!text.empty() && text.front() != '~' && !truthy(os_path().attr("isabs")(value))) {
        py::object cwd = pathlib.attr("Path").attr("cwd")().attr("resolve")();
        py::object resolved = path_join(cwd, text.c_str()).attr("resolve")();
        inside = truthy(resolved.attr("is_relative_to")(cwd));
    }
    if (!inside) {
        throw py::value_error("Input '" + txt(key) + "' names '" + text +
                              "', the solver's default, which lies outside the working folder: "
                              "a solver's default file must lie in the working folder "
                              "(pass it as an override to use it)");
    }
}

}  // namespace

py::object get_solver_inputs(py::object alias, py::object product_name) {
    require_str(alias, "alias");
    require_str(product_name, "product_name");
    py::object record = reg("get_solver_config")(alias);
    if (record.is_none() || !truthy(record) || !truthy(product_name)) return py::dict();
    py::object products = get(record, "products", py::dict());
    if (!is_dict(products)) return py::dict();
    py::object entry = get(products, utf8(product_name).c_str(), py::dict());
    if (!is_dict(entry)) return py::dict();
    py::object inputs = get(entry, "inputs");
    if (is_dict(inputs)) return inputs;
    return py::dict();
}

py::object cast_param_value(py::object raw, py::object ptype) {
    require_str(raw, "raw");
    require_str(ptype, "ptype");
    const std::string type = utf8(ptype);
    py::module_ builtins = py::module_::import("builtins");
    if (type == "int") return builtins.attr("int")(raw);
    if (type == "float") return builtins.attr("float")(raw);
    if (type == "bool") {
        const std::string lowered = utf8(raw.attr("lower")());
        return py::bool_(lowered == "true" || lowered == "1" || lowered == "yes");
    }
    return raw;
}

py::object validate_solver_override(py::object alias, py::object key, py::object raw_value,
                                    py::object product_name) {
    require_str(alias, "alias");
    require_str(key, "key");
    require_str(raw_value, "raw_value");
    require_str(product_name, "product_name");
    const std::string a = utf8(alias), k = utf8(key), raw = utf8(raw_value);

    py::object inputs = get_solver_inputs(alias, product_name);
    if (!truthy(inputs))
        return refused("Solver '" + a + "' declares no inputs — cannot use --override");

    py::object spec = inputs.attr("get")(key);
    if (!inputs.contains(key) || !truthy(spec))
        return refused("Unknown parameter '" + k + "' for solver '" + a +
                       "'. Available: " + sorted_joined(inputs));

    py::object type = spec.attr("get")("type");
    if (type.is_none()) type = py::str("str");

    if (type.equal(py::str("path"))) {
        py::object path = expand(raw_value);
        if (!is_file(path))
            return refused("Parameter '" + k + "' expects a file path, got '" + raw + "' (no such file)");
        py::object resolved = make_path(path).attr("resolve")();
        return py::make_tuple(py::str(fspath(resolved)), py::none());
    }

    py::object value;
    try {
        value = cast_param_value(raw_value, type);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return refused("Parameter '" + k + "' expects type '" + txt(type) + "', got '" + raw + "'");
    } catch (py::type_error&) {
        return refused("Parameter '" + k + "' expects type '" + txt(type) + "', got '" + raw + "'");
    }

    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        py::object lo = spec.attr("get")("min");
        py::object hi = spec.attr("get")("max");
        // nan compares false with everything: it never passes a bound.
        const bool nan = is_nan(value);
        if (!lo.is_none() && (nan || less(value, lo)))
            return refused("Parameter '" + k + "' must be >= " + txt(lo) + " (got " + txt(value) + ")");
        if (!hi.is_none() && (nan || less(hi, value)))
            return refused("Parameter '" + k + "' must be <= " + txt(hi) + " (got " + txt(value) + ")");
    }
    return py::make_tuple(value, py::none());
}

py::object file_input_keys(py::object alias, py::object product_name) {
    require_str(alias, "alias");
    require_str(product_name, "product_name");
    py::object inputs = get_solver_inputs(alias, product_name);
    py::set keys;
    py::str path("path");
    for (auto item : py::reinterpret_borrow<py::dict>(inputs)) {
        if (item.second.attr("get")("type").equal(path)) keys.add(item.first);
    }
    return keys;
}

py::object collect_file_inputs(py::object merged, py::object alias, py::object product_name) {
    require_dict(merged, "merged");
    require_str(alias, "alias");
    require_str(product_name, "product_name");
    py::dict payload;
    py::object keys = file_input_keys(alias, product_name);
    if (!truthy(keys)) return payload;

    py::object inputs = get_solver_inputs(alias, product_name);
    py::object b64encode = import_attr("base64", "b64encode");
    py::list sorted = py::module_::import("builtins").attr("sorted")(keys);
    py::dict names;  // key -> file name, put into the case once every file is read

    for (py::handle key : sorted) {
        py::object value = merged.attr("get")(key);
        if (!PyUnicode_Check(value.ptr()) || !truthy(value)) continue;
        check_default_path(key, value, inputs[key]);
        py::object path = expand(value);
        if (!is_file(path)) {
            PyErr_SetString(PyExc_FileNotFoundError,
                            ("Input '" + txt(key) + "' names '" + utf8(value) + "', which is not a file").c_str());
            throw py::error_already_set();
        }
        py::object file = make_path(path);
        py::object data = file.attr("read_bytes")();
        py::object name = file.attr("name");
        py::dict entry;
        entry["filename"] = name;
        entry["content_b64"] = b64encode(data).attr("decode")("ascii");
        payload[key] = entry;
        names[key] = name;
    }
    for (auto item : names) merged[item.first] = item.second;
    return payload;
}

py::object merge_solver_inputs(py::object product_props, py::object alias, py::object overrides,
                               py::object product_name, py::object design_keys) {
    require_dict(product_props, "product_props");
    require_str(alias, "alias");
    require_dict(overrides, "overrides", /*allow_none=*/true);
    require_str(product_name, "product_name");
    require_set(design_keys, "design_keys", /*allow_none=*/true);

    py::dict inputs = py::reinterpret_borrow<py::dict>(get_solver_inputs(alias, product_name));
    py::dict result;
    const py::str kTemplate("template"), kCaseTemplate("solver_case_template");

    for (auto item : inputs) {
        py::object fallback = item.second.attr("get")("default");
        if (!fallback.is_none()) result[item.first] = fallback;
    }

    for (auto item : py::reinterpret_borrow<py::dict>(product_props)) {
        const bool is_case_template = kCaseTemplate.equal(item.first);
        if (!is_case_template && !inputs.contains(item.first)) continue;
        PyObject* v = item.second.ptr();
        if (!(PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))) continue;  // bool is an int
        if (!is_case_template && !design_keys.is_none() &&
            !py::reinterpret_borrow<py::set>(design_keys).contains(item.first))
            continue;
        result[item.first] = item.second;
    }

    if (!overrides.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(overrides)) {
            if (inputs.contains(item.first) || kTemplate.equal(item.first) || kCaseTemplate.equal(item.first))
                result[item.first] = item.second;
        }
    }

    py::object noted = result.attr("get")(kCaseTemplate);
    if (truthy(product_name)) {
        if (!result.contains(kTemplate)) result[kTemplate] = truthy(noted) ? noted : product_name;
        if (!result.contains(kCaseTemplate)) result[kCaseTemplate] = product_name;
    }
    return result;
}

}  // namespace torvel::solver::cases
