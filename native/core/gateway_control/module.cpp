// Gateway control: detection, identity checks, log rotation, start, start on
// demand and stop of the local gateway process, and the stop of running
// solver containers.
//
// The module's functions call one another through the module's namespace, so
// that a host or a test may replace any of them.
#include "gateway_control.hpp"

#include <torvel/gateway_token.hpp>

PYBIND11_MODULE(gateway_control, m) {
    using namespace torvel::gateway_control;
    m.doc() = "Gateway control: detection, identity checks, log rotation, start, start on demand and stop "
              "of the local gateway process, and the stop of running solver containers.";

    m.attr("gateway_config") = torvel::import_attr("torvel_platform.core.gateway_config", "gateway_config");
    m.attr("TORVEL_HOME") = torvel::import_attr("torvel_platform.core.paths", "TORVEL_HOME");

    bind_probe(m);
    bind_identity(m);
    bind_peer_lookup(m);
    bind_rotate(m);
    bind_start(m);
    bind_stop(m);
    bind_containers(m);
    bind_run_folders(m);
    bind_record_folders(m);

    // The account's gateway token, in the home folder the module names at the
    // moment of the call; made when absent. The gateway and its clients both
    // read it here.
    m.def(
        "_gateway_token",
        [] {
            py::object path = torvel::path_join(torvel::make_path(attr("TORVEL_HOME")), "gateway.token");
            return py::str(torvel::gateway_token(path));
        },
        "The account's gateway token from TORVEL_HOME/gateway.token, made when absent; RuntimeError naming the "
        "file when it is unfit.");

    // Where the gateway is reached: the address that the probes, the owner
    // check and the host's MCP client all use, so that a run or a save goes
    // to the gateway that was checked.
    m.def(
        "_gateway_address", [] { return py::str(probe_host()); },
        "The host part of the gateway's address for the configured bind: 127.0.0.1 for the loopback and IPv4 "
        "wildcard binds, [::1] for :: and ::1, else the bind address (bracketed when it is IPv6).");

    // Seconds the owner check, the start and the start on demand wait, at
    // most, for this account's own gateway to answer on /health.
    m.attr("_OWN_GATEWAY_WAIT_S") = py::float_(30.0);
    // Set by the first stale-version check of the process, never reset.
    m.attr("_GATEWAY_VERSION_CHECKED") = py::bool_(false);
    // The kernel's tables of TCP sockets, read for the account that owns the
    // gateway's listening socket.
    m.attr("_PROC_NET_TCP") = py::make_tuple("/proc/net/tcp", "/proc/net/tcp6");
}
