// The integer-parameter check of the later modules, in their wording.
#pragma once

#include <pybind11/pybind11.h>

namespace torvel {

namespace py = pybind11;

// An integer parameter: an int is taken as it is, any other number goes
// through the interpreter's integer conversion, which truncates toward zero
// (int(2.9), int(True), int(Decimal("2.9")) and int(Fraction(5, 2)) give 2,
// 1, 2 and 2); every other value, None included, and a number without an
// integer form (a complex) raise TypeError "Argument '<param>' has incorrect
// type (expected int, got <given type>)". A NaN or an infinity raises the
// conversion's own ValueError or OverflowError.
py::int_ require_arg_int(py::handle value, const char* param);

// The value of an int clamped into the range of long long.
long long clamp_ll(py::handle integer);

}  // namespace torvel
