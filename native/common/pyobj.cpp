/*
 * Wraps common Python operations for C++ callers: lookup, number conversion, unpacking, error
 * dicts and text joining. Failures of the interpreter are thrown as error_already_set, while
 * unpack_pair words its own errors for values of the wrong shape.
 */
#include "torvel/pyobj.hpp"

#include "torvel/common.hpp"

namespace torvel {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Goes through the object's own get method, so for a dict a key stored with None gives None, not
// the fallback.
py::object get(py::handle mapping, py::handle key, py::object fallback) {
    return mapping.attr("get")(key, std::move(fallback));
}

py::object get(py::handle mapping, const char* key, py::object fallback) {
    return get(mapping, py::str(key), std::move(fallback));
}

// Follows float(value), so the text "1.5" is parsed; as_double takes no text.
py::float_ to_float(py::handle value) {
    PyObject* out = PyNumber_Float(value.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::float_>(out);
}

double as_double(py::handle value) {
    double out = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid result, so only a pending error tells failure from a real -1.0.
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Acts as `a, b = value` does. For one value, need_more_wording picks "need more than 1 value to
// unpack" over "not enough values to unpack (expected 2, got 1)".
std::pair<py::object, py::object> unpack_pair(py::handle value, bool need_more_wording) {
    PyObject* raw_iterator = PyObject_GetIter(value.ptr());
    if (raw_iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " + type_name(value) + " object");
    }
    py::object iterator = py::reinterpret_steal<py::object>(raw_iterator);
    py::object items[2];
    for (int count = 0; count < 2; ++count) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (next == nullptr) {
            // Null means either the end or a failed iteration; the pending error decides.
            if (PyErr_Occurred()) throw py::error_already_set();
            const std::string n = std::to_string(count);
            if (need_more_wording)
                throw py::value_error("need more than " + n + (count == 1 ? " value" : " values") + " to unpack");
            throw py::value_error("not enough values to unpack (expected 2, got " + n + ")");
        }
        items[count] = py::reinterpret_steal<py::object>(next);
    }
    // A third value is asked for only to detect excess, so even an endless iterator is stopped
    // after three.
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

py::dict error_result(py::handle message) {
    py::dict out;
    out["status"] = "error";
    out["error"] = message;
    return out;
}

py::dict error_result(const std::string& message) { return error_result(py::str(message)); }

// The text goes under "message", where error_result uses "error". Without configuration the
// "class" key is absent, not false.
py::dict registry_error(py::handle message, bool configuration) {
    py::dict out;
    out["status"] = "error";
    if (configuration) out["class"] = "configuration";
    out["message"] = message;
    return out;
}

py::dict registry_error(const std::string& message, bool configuration) {
    return registry_error(py::str(message), configuration);
}

// Each piece passes through str(), so None becomes "None"; no pieces give an empty str.
py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(py::str(py::reinterpret_borrow<py::object>(piece)));
    return py::str("").attr("join")(parts);
}

}  // namespace torvel
