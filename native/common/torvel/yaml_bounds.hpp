// Loading YAML texts that come from outside, with a bound on what their
// aliases expand to.
//
// An alias stands for the very node of its anchor, so a few hundred bytes of
// nested aliases (ten aliases of ten aliases of ...) describe a value of
// billions of nodes. The loader builds each shared node once, so loading such
// a text is cheap; every walk that writes the value out again (canonical
// JSON, a YAML dump, a copy) visits each reference and runs out of time and
// memory. The document is therefore measured on its node graph, before
// anything is built from it. A scalar is written out in full at every alias
// that repeats it, so its text counts too: a scalar weighs one node more for
// every 64 characters of it.
#pragma once

#include <pybind11/pybind11.h>

namespace torvel {

namespace py = pybind11;

// The most nodes that a text's aliases may add to its document, scalars
// weighed by their length: at most about 64 million characters of repeated
// text.
inline constexpr unsigned long long kYamlAliasNodeBound = 1000000;

// yaml.load(text, Loader=loader): the same loader class, the same value and
// the same errors, except that a document whose aliases expand it by more
// than kYamlAliasNodeBound nodes (a recursive anchor expands without end) is
// refused before anything is built from it, with ValueError
// "<what> is refused: its YAML aliases expand to more than 1,000,000 nodes".
// The measure is linear in the text: every distinct node is visited once.
//
// The refusal is thrown as py::value_error, a C++ exception of its own kind:
// a handler of the loader's errors (catch py::error_already_set) lets it
// pass, so that a caller which answers unreadable YAML in some other way
// still refuses the text.
py::object load_yaml_bounded(py::handle text, py::handle loader, const char* what);

// The same for readers that answer every failure to read a document alike:
// the refusal is raised as the interpreter's ValueError
// (py::error_already_set), as the loader's own errors are.
py::object load_yaml_bounded_raising(py::handle text, py::handle loader, const char* what);

}  // namespace torvel
