// MCP server transport wrapper: the one place that knows which major version
// of the MCP server SDK is installed.
//
// Importing the module binds the SDK's server and context classes under one
// pair of names and picks the HTTP client module that goes with the SDK. The
// functions serve a server whichever major runs, turn a host allow-list into
// the SDK's transport-security settings (DNS-rebinding protection), read that
// allow-list from the environment and build HTTP time-outs.
//
// The protection is never switched off: a bind beyond loopback without an
// allow-list accepts the loopback names and the bind address itself, and under
// SDK 1, which cannot apply an allow-list, only a loopback bind is served.
#include <torvel/common.hpp>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.mcp._serving";
constexpr const char* kAllowedHostsVar = "TORVEL_GATEWAY_ALLOWED_HOSTS";
constexpr std::array<std::string_view, 3> kLoopbackBinds = {"127.0.0.1", "localhost", "::1"};
// Host names accepted on every bind beyond loopback without an allow-list.
constexpr std::array<std::string_view, 3> kLoopbackHostNames = {"127.0.0.1", "localhost", "[::1]"};

constexpr const char* kNoAllowListWarning =
    "Gateway bound to %s with no host allowlist: only loopback names and the bind address are accepted. "
    "Set TORVEL_GATEWAY_ALLOWED_HOSTS (comma-separated) when exposing the gateway beyond this machine.";

constexpr ModuleAttr module_attr{kModule};

bool major_is(int major) { return module_attr("MCP_SERVING_MAJOR").equal(py::int_(major)); }

bool is_loopback_bind(const std::string& host) {
    for (auto name : kLoopbackBinds)
        if (host == name) return true;
    return false;
}

// ---------------------------------------------------------------- arguments

// A list of texts, or None.
void require_host_list(py::handle value, const char* param) {
    require_list(value, param, /*allow_none=*/true);
    if (value.is_none()) return;
    for (py::handle entry : value) require_str(entry, param);
}

// Any real number as a float of seconds.
py::float_ seconds_param(py::handle value, const char* param) {
    require_real(value, param);
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(seconds);
}

// ---------------------------------------------------------------- allow-lists

// A bind address as it appears in a Host header: an IPv6 address in brackets.
std::string host_header_form(const std::string& host) {
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

// Every name of an allow-list, followed by the name with any port when it
// carries no colon of its own.
py::list expand_allow_list(py::handle allowed_hosts) {
    py::list entries;
    for (py::handle name : allowed_hosts) {
        entries.append(name);
        if (utf8(name).find(':') == std::string::npos) entries.append(py::str(name).attr("__add__")(py::str(":*")));
    }
    return entries;
}

// The loopback names and the bind address, each alone and with any port.
py::list bind_allow_list(const std::string& host) {
    py::list entries;
    auto add = [&](const std::string& name) {
        entries.append(py::str(name));
        entries.append(py::str(name + ":*"));
    };
    for (auto name : kLoopbackHostNames) add(std::string(name));
    if (!host.empty()) {
        const std::string own = host_header_form(host);
        bool known = false;
        for (auto name : kLoopbackHostNames) known = known || own == name;
        if (!known) add(own);
    }
    return entries;
}

// ---------------------------------------------------------------- functions

py::object transport_security(py::object host, py::object allowed_hosts) {
    require_str(host, "host");
    require_host_list(allowed_hosts, "allowed_hosts");
    if (!major_is(2)) return py::none();

    py::object settings = import_attr("mcp.server.transport_security", "TransportSecuritySettings");
    py::dict kwargs;
    if (!allowed_hosts.is_none() && py::len(allowed_hosts) > 0) {
        kwargs["allowed_hosts"] = expand_allow_list(allowed_hosts);
        return settings(**kwargs);
    }
    const std::string bind = utf8(host);
    if (is_loopback_bind(bind)) return py::none();

    module_attr("logger").attr("warning")(kNoAllowListWarning, host);
    kwargs["allowed_hosts"] = bind_allow_list(bind);
    return settings(**kwargs);
}

py::object serve_http(py::object server, py::object host, py::object port_arg, py::object transport,
                      py::object allowed_hosts) {
    require_str(host, "host");
    py::int_ port = int_param(port_arg, "port");
    require_str(transport, "transport");
    require_host_list(allowed_hosts, "allowed_hosts");

    if (major_is(1)) {
        const std::string bind = utf8(host);
        if (!is_loopback_bind(bind))
            throw std::runtime_error("Gateway bound to " + bind +
                                     ": the installed MCP server SDK 1 cannot restrict the accepted Host headers, "
                                     "so only 127.0.0.1, localhost or ::1 may be bound. Install the MCP server "
                                     "SDK 2 to serve beyond this machine with TORVEL_GATEWAY_ALLOWED_HOSTS.");
        py::object settings = server.attr("settings");
        settings.attr("host") = host;
        settings.attr("port") = port;
        py::dict kwargs;
        kwargs["transport"] = transport;
        server.attr("run")(**kwargs);
        return py::none();
    }

    py::dict security_kwargs;
    security_kwargs["host"] = host;
    security_kwargs["allowed_hosts"] = allowed_hosts;
    py::object security = module_attr("transport_security")(**security_kwargs);

    py::dict kwargs;
    kwargs["transport"] = transport;
    kwargs["host"] = host;
    kwargs["port"] = port;
    if (!security.is_none()) kwargs["transport_security"] = security;
    server.attr("run")(**kwargs);
    return py::none();
}

py::list allowed_hosts_from_env() {
    py::object value = env_get(kAllowedHostsVar, py::str(""));
    py::list hosts;
    for (py::handle part : value.attr("split")(",")) {
        py::object name = part.attr("strip")();
        if (py::len(name) > 0) hosts.append(name);
    }
    return hosts;
}

py::object request_timeout(py::object connect, py::object read, py::object write, py::object pool) {
    py::dict kwargs;
    kwargs["connect"] = seconds_param(connect, "connect");
    kwargs["read"] = seconds_param(read, "read");
    kwargs["write"] = seconds_param(write, "write");
    kwargs["pool"] = seconds_param(pool, "pool");
    return module_attr("serving_httpx").attr("Timeout")(**kwargs);
}

// ---------------------------------------------------------------- import

// The import failed because one of `names` is not there (not because
// something that module imports is missing, nor a name inside it).
bool module_not_found(py::error_already_set& error, std::initializer_list<const char*> names) {
    if (!error.matches(PyExc_ModuleNotFoundError)) return false;
    py::object missing = py::getattr(error.value(), "name", py::none());
    if (missing.is_none()) return false;
    const std::string text = text_of(missing);
    for (const char* name : names)
        if (text == name) return true;
    return false;
}

void bind_sdk(py::module_& m) {
    try {
        m.attr("Context") = import_attr("mcp.server.mcpserver", "Context");
        m.attr("MCPServer") = import_attr("mcp.server.mcpserver", "MCPServer");
        m.attr("MCP_SERVING_MAJOR") = py::int_(2);
    } catch (py::error_already_set& error) {
        if (!module_not_found(error, {"mcp", "mcp.server", "mcp.server.mcpserver"})) throw;
        m.attr("Context") = import_attr("mcp.server.fastmcp", "Context");
        m.attr("MCPServer") = import_attr("mcp.server.fastmcp", "FastMCP");
        py::object settings = import_attr("mcp.server.fastmcp.server", "Settings");
        m.attr("_FastMCPSettings") = settings;
        settings.attr("model_rebuild")();
        m.attr("MCP_SERVING_MAJOR") = py::int_(1);
    }

    if (py::object(m.attr("MCP_SERVING_MAJOR")).equal(py::int_(2))) {
        try {
            m.attr("serving_httpx") = py::module_::import("httpx2");
        } catch (py::error_already_set& error) {
            if (!module_not_found(error, {"httpx2"})) throw;
            m.attr("serving_httpx") = py::module_::import("httpx");
        }
    } else {
        m.attr("serving_httpx") = py::module_::import("httpx");
    }
}

// ---------------------------------------------------------------- the module

void init_module(py::module_& m) {
    m.doc() = "MCP server transport for the gateway, whichever major of the MCP server SDK is installed.";
    m.attr("logger") = get_logger("torvel.gateway");
    bind_sdk(m);

    m.def("allowed_hosts_from_env", &allowed_hosts_from_env,
          "The host allow-list of TORVEL_GATEWAY_ALLOWED_HOSTS: comma-separated, trimmed, empty parts dropped.");
    m.def("request_timeout", &request_timeout, py::kw_only(), py::arg("connect"), py::arg("read"), py::arg("write"),
          py::arg("pool"), "HTTP time-outs, in seconds, as the serving HTTP client module's Timeout.");
    m.def("serve_http", &serve_http, py::arg("server"), py::kw_only(), py::arg("host"), py::arg("port"),
          py::arg("transport") = "streamable-http", py::arg("allowed_hosts") = py::none(),
          "Serve `server` over HTTP on host:port until its run returns.");
    m.def("transport_security", &transport_security, py::kw_only(), py::arg("host"), py::arg("allowed_hosts"),
          "The SDK's transport-security settings for a bind address and host allow-list, or None for the SDK's "
          "own loopback protection.");

    py::list all;
    for (const char* name : {"MCP_SERVING_MAJOR", "Context", "MCPServer", "allowed_hosts_from_env", "request_timeout",
                             "serving_httpx", "serve_http", "transport_security"})
        all.append(py::str(name));
    m.attr("__all__") = all;
}

}  // namespace

// The module is initialised by hand rather than through PYBIND11_MODULE, whose
// entry point turns every error into ImportError("initialization failed"): an
// SDK that cannot be imported must reach the importer with its own error (a
// missing package stays a ModuleNotFoundError).
PYBIND11_PLUGIN_IMPL(_serving) {
    PYBIND11_CHECK_PYTHON_VERSION
    static PyModuleDef definition;
    try {
        py::detail::ensure_internals();
        py::module_ m = py::module_::create_extension_module("_serving", nullptr, &definition);
        init_module(m);
        return m.ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        py::set_error(PyExc_ImportError, error.what());
    }
    return nullptr;
}
