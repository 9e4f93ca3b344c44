// Provenance module: canonical JSON and hashing, provenance records and run
// fingerprints.
#include "provenance.hpp"

namespace py = pybind11;
using namespace torvel::provenance;

// Runs once when the module is first imported. An exception from an import or a lookup in this
// body makes the whole import fail, so each module named here must be importable even if the
// caller only wants hashing.
PYBIND11_MODULE(provenance, m) {
    m.doc() = "Canonical JSON and hashing, provenance records and run fingerprints.";

    // Bound when the module loads; local time comes from the run ledger.
    m.attr("hashlib") = py::module_::import("hashlib");
    // Bound with a leading underscore, unlike its neighbours; the attribute name is what Python
    // code sees, so renaming it changes the module's surface.
    m.attr("_json") = py::module_::import("json");
    m.attr("subprocess") = py::module_::import("subprocess");
    py::module_ dt = py::module_::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ ledger = py::module_::import("torvel_platform.core.run_ledger");
    m.attr("local_iso") = ledger.attr("local_iso");
    m.attr("local_zone_name") = ledger.attr("local_zone_name");

    m.def("_canonical_json", [](py::object obj) -> py::object { return canonical_json(obj); },
          "Compact JSON with sorted keys and six-decimal floats: equal data, equal text.",
          py::arg("obj"));
    m.def("_canonicalise", [](py::object obj) -> py::object { return canonicalise(obj); },
          "The value as none, booleans, integers, floats, text, mappings and lists.",
          py::arg("obj"));
    // Unlike _canonical_json, this does not normalise first: the caller passes a value that has
    // been through _canonicalise.
    m.def("_emit", [](py::object obj) -> py::object { return emit(obj); },
          "The canonical JSON text of an already normalised value.", py::arg("obj"));
    m.def("_sha256", [](py::object data) -> py::object { return sha256_hex(data); },
          "Lower-case hexadecimal SHA-256 of a byte string.", py::arg("data"));
    m.def("_sha256_file", [](py::object path) -> py::object { return sha256_file(path); },
          "SHA-256 of a file's whole contents, or None when it cannot be read.", py::arg("path"));
    // Adds the record functions to this same module object, beside the hashing helpers.
    bind_record(m);
}
