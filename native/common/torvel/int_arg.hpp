// The integer-parameter check of the later modules, in their wording.
#pragma once

#include <pybind11/pybind11.h>

namespace torvel {

namespace py = pybind11;

// An integer parameter: an int is taken as it is, any other real number (the
// interpreter counts bool as one) is truncated toward zero; every other
// value, None included, raises TypeError "Argument '<param>' has incorrect
// type (expected int, got <given type>)".
py::int_ require_arg_int(py::handle value, const char* param);

// The value of an int clamped into the range of long long.
long long clamp_ll(py::handle integer);

}  // namespace torvel
