// Gateway control: shared declarations of the gateway_control module.
#pragma once

#include <torvel/common.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// The same address as a socket takes it (IPv6 without brackets).
std::string probe_address();

// "http://<probe host>:<port><path>".
std::string gateway_url(py::handle port, const char* path);

// GET `url` straight to the address (no proxy from the environment, no
// redirects, 3 s time-out). With `read_body` the body is read and the response
// returned; without it only the status line and headers are awaited. The
// time-out bounds connecting and each wait for data, and what is awaited
// must also come whole within it, so that a peer that trickles its answer
// cannot hold the caller: else the request fails (with httpx's read time-out,
// or the error of the connection cut at the deadline).
py::object http_get(const std::string& url, bool read_body);

// GET `url` as http_get does and read its body, but no more than `max_bytes`
// of it, the answer whole within the time-out, so that a program that
// streams or trickles its answer cannot hold the caller. The status code and
// the body; nothing when the body is larger than that. An answer that does
// not come whole in time fails with one of httpx's time-outs (its read
// time-out when the deadline cut the exchange); a refused connection fails
// with httpx's connect error.
std::optional<std::pair<long long, py::bytes>> http_get_small(const std::string& url, size_t max_bytes);

// Runs `body` under a guard that swallows every error of the ordinary error
// class (interrupts and exits pass). Returns false when it swallowed one.
bool guarded(const std::function<void()>& body);

// The process that listens on `port` (decimal text), as the host tool names
// it (lsof; netstat on Windows), or -1 when it cannot be found.
py::object listener_pid(const std::string& port);

// A process id that `value` names: a positive int; nothing for -1, for
// anything out of range and for anything that is not an int.
std::optional<long long> pid_value(py::handle value);

// The calling process's user id, or None where the system has none.
py::object own_uid();

// What answers GET /health on `port`. Only an answer with status 200 whose
// body is a JSON object holding `status` (text) and `owner` (an object that
// names the account by `uid` or `home`, each field of the type the gateway
// writes) is the gateway's, and carries its owner record. Any other answer
// is another program's. Silent: the port takes connections but no whole
// answer comes within the time-out; a busy or hung gateway looks like that,
// and so may another program, so the answer tells neither. Nothing answers
// when the connection is refused. `pid` is the process id that a 200 answer
// whose body is a JSON object names as its `pid`, whoever gave it.
struct HealthAnswer {
    enum Kind { Gateway, OtherProgram, Silent, Nothing } kind = OtherProgram;
    py::dict owner;
    std::optional<long long> pid;
};
HealthAnswer gateway_health(py::handle port);

// The refusal for a port that another program than the gateway holds.
std::string other_program_message(const std::string& port);

// The refusal for a port that gives no whole answer on /health in time.
std::string silent_message(const std::string& port);

// ---------------------------------------------------------------- the peer of a connection

// An IP address as 16 bytes, IPv4 in its IPv6-mapped form.
using Address = std::array<unsigned char, 16>;

// `addr` as 16 bytes: an IPv6 address as it is, an IPv4 one (`v6` false, in
// the first four bytes) in its IPv6-mapped form, so that an IPv4 socket and
// an IPv6 socket that speaks IPv4 compare alike.
Address canonical_address(bool v6, const Address& addr);

// One end of a connection: its address (canonical) and port.
struct SocketEnd {
    Address addr{};
    unsigned port = 0;
};

// A socket address as the socket module gives it, (host, port, ...), as raw
// bytes; nothing when it names no IP end (a zone suffix "%lo" is dropped).
// Anything but such a tuple raises the argument TypeError naming `param`.
std::optional<SocketEnd> socket_end(py::handle value, const char* param);

// A new GatewayControlResult: `status` first, then the given keys in order.
py::dict result(const char* status);

void bind_probe(py::module_& m);
void bind_identity(py::module_& m);
void bind_peer_lookup(py::module_& m);
void bind_rotate(py::module_& m);
void bind_start(py::module_& m);
void bind_stop(py::module_& m);
void bind_containers(py::module_& m);

}  // namespace torvel::gateway_control
