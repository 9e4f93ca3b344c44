// Raising an exception object that a module built itself, with or without a
// cause.
#pragma once

#include <pybind11/pybind11.h>

namespace torvel {

namespace py = pybind11;

// Raises `exc` (an exception instance) as `raise exc from cause` would: the
// cause becomes both __cause__ and __context__. Without a cause (an empty
// handle or None) the exception carries neither, and no exception that the
// caller happens to be handling is chained to it.
[[noreturn]] void raise_object(py::handle exc, py::handle cause = py::handle());

}  // namespace torvel
