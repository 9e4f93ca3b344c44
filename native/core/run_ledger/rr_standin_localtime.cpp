// TEMPORARY stand-in until the local-time functions land; dropped on merge.
#include "run_ledger.hpp"

namespace torvel::run_ledger {
void bind_standin_local_time(pybind11::module_& m) {
    namespace py = pybind11;
    if (!py::hasattr(m, "local_iso"))
        m.def("local_iso", [](py::object ts) -> py::object {
            return ts.attr("astimezone")().attr("isoformat")();
        }, py::arg("ts_utc"));
    if (!py::hasattr(m, "local_zone_name"))
        m.def("local_zone_name", [](py::object ts) -> py::object { return py::str("UTC"); },
              py::arg("ts_utc") = py::none());
}
}  // namespace torvel::run_ledger
