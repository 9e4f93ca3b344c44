/*
 * Turns a Python argument into an exact int, so True gives 1 and 2.7 gives 2, and narrows integers
 * to long long by clamping at its limits.
 */
#include "torvel/int_arg.hpp"

#include "torvel/common.hpp"

#include <climits>
#include <string>

namespace torvel {

py::int_ require_arg_int(py::handle value, const char* param) {
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
    auto refuse = [&]() {
        return py::type_error("Argument '" + std::string(param) + "' has incorrect type (expected int, got " +
                              type_name(value) + ")");
    };
    static py::object* number = new py::object(py::module_::import("numbers").attr("Number"));
    if (!py::isinstance(value, *number)) throw refuse();
    PyObject* converted = PyNumber_Long(value.ptr());
    if (converted == nullptr) {
        // A complex passes the Number check but has no int conversion, hence this TypeError;
        // infinity's OverflowError goes to the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw refuse();
    }
    return py::reinterpret_steal<py::int_>(converted);
}

long long clamp_ll(py::handle integer) {
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    // -1 is also a valid value, so ask for an exception.
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return out;
}

}  // namespace torvel
