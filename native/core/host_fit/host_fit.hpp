// Host resource gate: shared declarations of the host_fit module.
#pragma once

#include <torvel/common.hpp>

#include <optional>
#include <string>
#include <vector>

namespace torvel::host_fit {

namespace py = pybind11;

inline constexpr const char* kModule = "torvel_platform.core.host_fit";

// Bytes in one MB of the gate's sizes.
inline constexpr long long kBytesPerMb = 1048576;

// A module attribute, read at each call so that a host or a test may rebind
// it (the probes and checks call one another through these names too).
inline py::object attr(const char* name) { return state_get(kModule, name); }

// Runs a host probe program by name through the program search path: output
// captured and decoded as UTF-8 with undecodable bytes replaced, no standard
// input, killed after five seconds. A program that cannot be started or that
// runs past its time-out gives std::nullopt; the CompletedProcess otherwise,
// whatever its exit status.
std::optional<py::object> run_probe_program(const std::vector<std::string>& argv);

// True for the errors a probe turns into its failure value: everything that
// derives from Exception (an interruption by the user is not one of them).
bool ordinary_error(py::error_already_set& e);

// Python arithmetic and comparisons on interpreter numbers.
py::object floordiv(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object add(py::handle a, py::handle b);
bool less(py::handle a, py::handle b);
// The annotation `<type> | None` of a record field.
py::object or_none(py::handle type);

// physical_cores and the lscpu readings.
void bind_cores(py::module_& m);
// HardwareProbe and its probes.
void bind_probe(py::module_& m);
// SolverRequirements, GateResult, _check_resource, gate_solver_resources.
void bind_gate(py::module_& m);
// filter_overrides.
void bind_overrides(py::module_& m);

}  // namespace torvel::host_fit
