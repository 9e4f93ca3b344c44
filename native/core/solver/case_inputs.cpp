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

// Sorts the keys themselves before turning them into text, so keys that Python cannot order
// against each other raise its type error. Sorting keeps the message the same for any insertion
// order: keys b and a give "a, b".
py::str sorted_joined(py::handle keys) {
    py::module_ builtins = py::module_::import("builtins");
    return py::str(", ").attr("join")(builtins.attr("map")(builtins.attr("str"), builtins.attr("sorted")(keys)));
}

// The failure half of the (value, message) pair that validate_solver_override answers with;
// success carries None in the second place.
py::tuple refused(const py::str& message) { return py::make_tuple(py::none(), message); }

// The error must be set before the throw, because error_already_set picks up the interpreter's
// pending error when it is constructed.
[[noreturn]] void raise(PyObject* type, const py::str& message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// PyObject_RichCompareBool, raising the interpreter's error (a text bound
// against a number gives its type error).
bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The type test comes first so that ints, however large, are not converted to double, which could
// overflow.
bool is_nan(py::handle value) {
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr()));
}

// A path input whose value is the contract's own default may only name a file
// inside the working folder: a third-party contract must not make the system
// send an arbitrary local file.
void check_default_path(py::handle key, py::handle value, py::handle spec) {
    // Compares by value, not by where the value came from. A spec without a default, or a value
    // that differs from it, passes without a look at the folder.
    py::object fallback = get(spec, "default");
    if (fallback.is_none() || !value.equal(fallback)) return;
    if (!inside_working_folder(value)) {
        raise(PyExc_ValueError, msg("Input '{}' names '{}', the solver's default, which lies outside the "
                                    "working folder: a solver's default file must lie in the working folder "
                                    "(pass it as an override to use it)",
                                    key, value));
    }
}

}  // namespace

// Empty, tilde and absolute texts fail at once; joinpath would drop the working folder for an
// absolute one. The file need not exist, since callers test that separately.
bool inside_working_folder(py::handle text) {
    if (!truthy(text) || truthy(text.attr("startswith")("~")) || truthy(os_path().attr("isabs")(text)))
        return false;
    // Both sides are resolved, so a working folder reached through a link still compares
    // correctly. With /work as the folder, "data/../a.txt" becomes /work/a.txt and passes, while
    // "../a.txt" becomes /a.txt and fails.
    py::object cwd = import_attr("pathlib", "Path").attr("cwd")().attr("resolve")();
    py::object resolved = cwd.attr("joinpath")(text).attr("resolve")();
    return truthy(resolved.attr("is_relative_to")(cwd));
}

// Walks record, products, product entry, inputs. A missing or misshapen level gives an empty dict,
// so callers may treat the answer as a dict without checking. The mapping found is handed on
// without a copy here and must only be read.
py::object get_solver_inputs(py::object alias, py::object product_name) {
    require_str(alias, "alias");
    require_str(product_name, "product_name");
    py::object record = reg("get_solver_config")(alias);
    if (record.is_none() || !truthy(record) || !truthy(product_name)) return py::dict();
    py::object products = get(record, "products", py::dict());
    if (!is_dict(products)) return py::dict();
    py::object entry = products.attr("get")(product_name, py::dict());
    if (!is_dict(entry)) return py::dict();
    py::object inputs = get(entry, "inputs");
    if (is_dict(inputs)) return inputs;
    return py::dict();
}

// Conversion errors from int and float go to the caller: int of "3.5" raises ValueError. A bool
// never fails, as any text other than true, 1 or yes in any case is False. An unrecognised type
// name returns the text unchanged.
py::object cast_param_value(py::object raw, py::object ptype) {
    require_str(raw, "raw");
    require_str(ptype, "ptype");
    py::module_ builtins = py::module_::import("builtins");
    if (ptype.equal(py::str("int"))) return builtins.attr("int")(raw);
    if (ptype.equal(py::str("float"))) return builtins.attr("float")(raw);
    if (ptype.equal(py::str("bool"))) {
        py::object lowered = raw.attr("lower")();
        return py::bool_(lowered.equal(py::str("true")) || lowered.equal(py::str("1")) ||
                         lowered.equal(py::str("yes")));
    }
    return raw;
}

py::object validate_solver_override(py::object alias, py::object key, py::object raw_value,
                                    py::object product_name) {
    require_str(alias, "alias");
    require_str(key, "key");
    require_str(raw_value, "raw_value");
    require_str(product_name, "product_name");
    py::object inputs = get_solver_inputs(alias, product_name);
    if (!truthy(inputs)) return refused(msg("Solver '{}' declares no inputs — cannot use --override", alias));

    // An absent key gives None here, and a declared key with an empty spec is reported as unknown
    // too.
    py::object spec = inputs.attr("get")(key);
    if (!inputs.contains(key) || !truthy(spec))
        return refused(msg("Unknown parameter '{}' for solver '{}'. Available: {}", key, alias, sorted_joined(inputs)));

    py::object type = spec.attr("get")("type");
    if (type.is_none()) type = py::str("str");

    // Paths return before the cast and the bounds. The answer is the resolved absolute path, so it
    // stays valid if the working folder changes later.
    if (type.equal(py::str("path"))) {
        py::object path = expand(raw_value);
        if (!is_file(path))
            return refused(msg("Parameter '{}' expects a file path, got '{}' (no such file)", key, raw_value));
        py::object resolved = make_path(path).attr("resolve")();
        return py::make_tuple(py::str(resolved), py::none());
    }

    const char* kTypeMessage = "Parameter '{}' expects type '{}', got '{}'";
    py::object value;
    try {
        value = cast_param_value(raw_value, type);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return refused(msg(kTypeMessage, key, type, raw_value));
    } catch (py::type_error&) {
        // pybind11's type_error is a C++ class unrelated to error_already_set, so the handler
        // above does not catch it.
        return refused(msg(kTypeMessage, key, type, raw_value));
    }

    // Bounds are inclusive and apply to numbers alone; a bool counts, as Python's bool is an int.
    // With max 10, the value 10 passes because 10 < 10 is false, and 10.5 is refused.
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        py::object lo = spec.attr("get")("min");
        py::object hi = spec.attr("get")("max");
        // nan compares false with everything: it never passes a bound.
        const bool nan = is_nan(value);
        if (!lo.is_none() && (nan || less(value, lo)))
            return refused(msg("Parameter '{}' must be >= {} (got {})", key, lo, value));
        if (!hi.is_none() && (nan || less(hi, value)))
            return refused(msg("Parameter '{}' must be <= {} (got {})", key, hi, value));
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

// Returns file name and base64 content per path input, and changes the caller's merged case:
// "data/a.stl" becomes "a.stl". Call it once per case, after merging, because a second call would
// take the bare name for a path.
py::object collect_file_inputs(py::object merged, py::object alias, py::object product_name) {
    QueryScope scope;  // one lookup per alias for the whole query
    require_dict(merged, "merged");
    require_str(alias, "alias");
    require_str(product_name, "product_name");
    py::dict payload;
    py::object keys = file_input_keys(alias, product_name);
    if (!truthy(keys)) return payload;

    py::object inputs = get_solver_inputs(alias, product_name);
    py::object b64encode = import_attr("base64", "b64encode");
    // A set has no fixed order; sorting settles which bad file is reported first.
    py::list sorted = py::module_::import("builtins").attr("sorted")(keys);
    py::dict names;  // key -> file name, put into the case once every file is read

    for (py::handle key : sorted) {
        py::object value = merged.attr("get")(key);
        if (!PyUnicode_Check(value.ptr()) || !truthy(value)) continue;
        // Must see the text before the tilde is expanded: an expanded value would no longer equal
        // a default such as "~/a.txt", and the folder check would be skipped.
        check_default_path(key, value, inputs[key]);
        py::object path = expand(value);
        if (!is_file(path))
            raise(PyExc_FileNotFoundError, msg("Input '{}' names '{}', which is not a file", key, value));
        py::object file = make_path(path);
        py::object data = file.attr("read_bytes")();
        py::object name = file.attr("name");
        py::dict entry;
        entry["filename"] = name;
        entry["content_b64"] = b64encode(data).attr("decode")("ascii");
        payload[key] = entry;
        names[key] = name;
    }
    // A file that fails above raises before this point, so merged then still holds its original
    // paths.
    for (auto item : names) merged[item.first] = item.second;
    return payload;
}

// Layers the case in rising priority: contract defaults, product properties, overrides, then the
// template names if still absent. The result is a new dict. Values are not cast or checked against
// bounds here.
py::object merge_solver_inputs(py::object product_props, py::object alias, py::object overrides,
                               py::object product_name, py::object design_keys) {
    QueryScope scope;  // one lookup per alias for the whole query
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

    // Owned entries of the caller's mappings: comparing or hashing a key may
    // run code that changes them.
    for (auto& [key, value] : dict_items(product_props)) {
        // The case template passes even when the solver does not declare it, and it is exempt from
        // the design_keys filter below.
        const bool is_case_template = kCaseTemplate.equal(key);
        if (!is_case_template && !inputs.contains(key)) continue;
        PyObject* v = value.ptr();
        if (!(PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))) continue;  // bool is an int
        // None means no filter, whereas an empty set keeps out every declared property except the
        // case template.
        if (!is_case_template && !design_keys.is_none() &&
            !py::reinterpret_borrow<py::set>(design_keys).contains(key))
            continue;
        result[key] = value;
    }

    if (!overrides.is_none()) {
        // Overrides skip the type and design_keys filters, so even None replaces an earlier value.
        // Undeclared keys other than the two template names are dropped silently.
        for (auto& [key, value] : dict_items(overrides)) {
            if (inputs.contains(key) || kTemplate.equal(key) || kCaseTemplate.equal(key))
                result[key] = value;
        }
    }

    // Read before the case template gets its fallback. For product "wing" with a noted "naca",
    // both names end as "naca"; with nothing noted, both become "wing".
    py::object noted = result.attr("get")(kCaseTemplate);
    if (truthy(product_name)) {
        if (!result.contains(kTemplate)) result[kTemplate] = truthy(noted) ? noted : product_name;
        if (!result.contains(kCaseTemplate)) result[kCaseTemplate] = product_name;
    }
    return result;
}

}  // namespace torvel::solver::cases
