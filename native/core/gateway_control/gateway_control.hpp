// Gateway control: shared declarations of the gateway_control module.
#pragma once

#include <torvel/common.hpp>

#include <functional>
#include <string>

namespace torvel::gateway_control {

namespace py = pybind11;

inline constexpr const char* kModule = "torvel_platform.core.gateway_control";
inline constexpr const char* kGatewayModule = "torvel_platform.mcp.gateway";
inline constexpr double kHttpTimeout = 3.0;

// A module attribute, read at each call so that a host or a test may rebind it.
inline py::object attr(const char* name) { return state_get(kModule, name); }

// The running system's name as platform.system() gives it, read at each call.
std::string system_name();

// The configured port as decimal text (through the module's _gateway_port).
std::string port_text(py::handle port);

// The address the probes ask: the loopback address for the local and
// wildcard binds, else the configured address (IPv6 in brackets).
std::string probe_host();

// "http://<probe host>:<port><path>".
std::string gateway_url(py::handle port, const char* path);

// GET `url` straight to the address (no proxy from the environment, no
// redirects, 3 s time-out). With `read_body` the body is read and the response
// returned; without it only the status line and headers are awaited.
py::object http_get(const std::string& url, bool read_body);

// Runs `body` under a guard that swallows every error of the ordinary error
// class (interrupts and exits pass). Returns false when it swallowed one.
bool guarded(const std::function<void()>& body);

// The calling process's user id, or None where the system has none.
py::object own_uid();

// A new GatewayControlResult: `status` first, then the given keys in order.
py::dict result(const char* status);

void bind_probe(py::module_& m);
void bind_identity(py::module_& m);
void bind_rotate(py::module_& m);
void bind_start(py::module_& m);
void bind_stop(py::module_& m);
void bind_containers(py::module_& m);

}  // namespace torvel::gateway_control
