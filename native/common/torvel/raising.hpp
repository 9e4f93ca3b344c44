// Raising an exception object that a module built itself, with or without a
// cause, and the argument check for parameters that take any instance of a
// class (subclasses included).
#pragma once

#include <pybind11/pybind11.h>

namespace torvel {

namespace py = pybind11;

// Raises `exc` (an exception instance) as `raise exc from cause` would: the
// cause becomes both __cause__ and __context__. Without a cause (an empty
// handle or None) the exception carries neither, and no exception that the
// caller happens to be handling is chained to it.
[[noreturn]] void raise_object(py::handle exc, py::handle cause = py::handle());

// TypeError "Argument '<param>' has incorrect type (expected <type>, got
// <given type>)" unless `value` is an instance of `type` or of a subclass.
void require_arg_instance(py::handle value, py::handle type, const char* param);

}  // namespace torvel
