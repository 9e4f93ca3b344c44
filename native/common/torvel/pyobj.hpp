// Small interpreter-object helpers the modules share.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace torvel {

namespace py = pybind11;

// builtins.<name> (print, float, format, repr, round ...), looked up at each call.
py::object builtin(const char* name);

// mapping.get(key, fallback) through the mapping's own get.
py::object get(py::handle mapping, py::handle key, py::object fallback = py::none());
py::object get(py::handle mapping, const char* key, py::object fallback = py::none());

// float(value), as the interpreter converts it (numbers, and text that reads
// as one).
py::float_ to_float(py::handle value);
// The interpreter's conversion to a C double (floats, ints and anything with
// __float__ or __index__; text is refused with TypeError).
double as_double(py::handle value);

// a, b = value, as the interpreter unpacks a pair: TypeError "cannot unpack
// non-iterable <type> object" when it cannot be iterated, ValueError "too many
// values to unpack (expected 2)", and for fewer values "not enough values to
// unpack (expected 2, got <n>)", or with `need_more_wording` "need more than
// <n> value(s) to unpack".
std::pair<py::object, py::object> unpack_pair(py::handle value, bool need_more_wording = false);

// A failure as a status mapping: {"status": "error", "error": message}.
py::dict error_result(py::handle message);
py::dict error_result(const std::string& message);

// A failure in the solver registry's form: {"status": "error", "class":
// "configuration" (only when `configuration`), "message": message}.
py::dict registry_error(py::handle message, bool configuration);
py::dict registry_error(const std::string& message, bool configuration);

// The pieces joined as text, each taken as str(piece); str objects stay exact
// (lone surrogates included).
py::str concat(std::initializer_list<py::handle> pieces);

}  // namespace torvel
