// Provenance: canonical JSON and hashing, provenance records and run
// fingerprints, attribution and image digests.
#pragma once

#include <torvel/common.hpp>

namespace torvel::provenance {

namespace py = pybind11;

inline constexpr const char* kModule = "torvel_platform.core.provenance";

// ---------------------------------------------------------------- canonical.cpp

// The canonical JSON text of `obj` (the hashing form).
py::object canonical_json(py::handle obj);
// `obj` normalised to none, booleans, integers, floats, text, mappings, lists.
py::object canonicalise(py::handle obj);
// The JSON text of `obj` as it stands (tuples as lists, other values as text).
py::object emit(py::handle obj);
// Lower-case hexadecimal SHA-256 of an exact byte string.
py::object sha256_hex(py::handle data);
// SHA-256 of a file's contents, or None when it cannot be read.
py::object sha256_file(py::handle path);

// ---------------------------------------------------------------- record.cpp

void bind_record(py::module_& m);

}  // namespace torvel::provenance
