// Detection: does anything answer HTTP on the gateway port, and which process
// owns the listening socket? Also the module's shared small helpers.
#include "gateway_control.hpp"

#include <torvel/exchange_deadline.hpp>
#include <torvel/raising.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace torvel::gateway_control {

// ---------------------------------------------------------------- shared helpers

std::string system_name() { return utf8(py::module_::import("platform").attr("system")()); }

std::string port_text(py::handle port) { return text_of(port); }

std::string probe_host() {
    py::object host = attr("gateway_config")().attr("host");
    std::string bind = text_of(host);
    if (bind.empty() || bind == "127.0.0.1" || bind == "localhost" || bind == "0.0.0.0") return "127.0.0.1";
    if (bind == "::" || bind == "::1") return "[::1]";
    if (bind.find(':') != std::string::npos && bind.front() != '[') return "[" + bind + "]";
    return bind;
}

std::string probe_address() {
    std::string host = probe_host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

IpAddress ip_address(bool v6, const unsigned char* raw) {
    IpAddress out{};
    if (v6) {
        std::memcpy(out.data(), raw, out.size());
    } else {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, raw, 4);
    }
    return out;
}

std::optional<IpAddress> parse_ip(const std::string& text) {
    unsigned char raw[16];
    if (inet_pton(AF_INET, text.c_str(), raw) == 1) return ip_address(false, raw);
    if (inet_pton(AF_INET6, text.c_str(), raw) == 1) return ip_address(true, raw);
    return std::nullopt;
}

std::optional<IpAddress> probe_ip(py::handle port) {
    const std::string host = probe_address();
    std::optional<IpAddress> out = parse_ip(host);
    if (out) return out;
    guarded([&] {
        py::module_ socket = py::module_::import("socket");
        py::list found = socket.attr("getaddrinfo")(py::str(host), port, py::arg("type") = socket.attr("SOCK_STREAM"));
        if (found.size() == 0) return;
        std::string addr = text_of(py::tuple(py::tuple(found[0])[4])[0]);
        out = parse_ip(addr.substr(0, addr.find('%')));
    });
    return out;
}

Reach reach(const IpAddress& probe, const IpAddress& bound) {
    if (bound == probe) return Reach::Exact;
    static const IpAddress any_v4 = ip_address(false, IpAddress{}.data());
    static const IpAddress any_v6{};
    // The probe's family: an IPv4-mapped address is an IPv4 connection.
    const bool v4 = std::equal(any_v4.begin(), any_v4.begin() + 12, probe.begin());
    return bound == (v4 ? any_v4 : any_v6) ? Reach::Wildcard : Reach::Elsewhere;
}

std::string gateway_url(py::handle port, const char* path) {
    return "http://" + probe_host() + ":" + port_text(port) + path;
}

namespace {

void close_quietly(py::handle client) {
    try {
        client.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The request's "trace" extension: the exchange watches the connection that
// the request opens and shuts its socket down at the deadline, which ends a
// read still waiting then.
py::dict traced(const ExchangeDeadline& deadline) {
    py::dict extensions;
    extensions["trace"] = deadline.tracer();
    return extensions;
}

// The client of one probe: plain HTTP to the local gateway (no TLS context
// to build for it), no proxy of the environment, no redirect followed.
py::object probe_client(double timeout = kHttpTimeout) {
    py::dict options;
    options["timeout"] = timeout;
    options["trust_env"] = false;
    options["follow_redirects"] = false;
    options["verify"] = false;
    return py::module_::import("httpx").attr("Client")(**options);
}

}  // namespace

py::object http_get(const std::string& url, bool read_body) {
    ExchangeDeadline exchange;
    exchange.arm(kHttpTimeout);
    py::object client = probe_client();
    try {
        py::object response;
        if (read_body) {
            response = client.attr("get")(py::str(url), py::arg("extensions") = traced(exchange));
        } else {
            // Status line and headers only: a route that streams (the MCP
            // endpoint may) must not hold the probe.
            py::object request =
                client.attr("build_request")("GET", py::str(url), py::arg("extensions") = traced(exchange));
            response = client.attr("send")(request, py::arg("stream") = true);
            response.attr("close")();
        }
        // A body that ends with its connection may have been cut off by the
        // deadline rather than ended by the peer.
        if (exchange.expired()) raise_object(deadline_error(exchange));
        client.attr("close")();
        return response;
    } catch (...) {
        close_quietly(client);
        throw;
    }
}

std::optional<SmallAnswer> http_get_small(const std::string& url, size_t max_bytes, double timeout) {
    ExchangeDeadline exchange;
    exchange.arm(timeout);
    py::object client = probe_client(timeout);
    std::optional<SmallAnswer> out;
    try {
        // The body is read as it comes: no compressed answer is asked for.
        py::dict headers;
        headers["Accept-Encoding"] = "identity";
        py::object request = client.attr("build_request")("GET", py::str(url), py::arg("headers") = headers,
                                                          py::arg("extensions") = traced(exchange));
        py::object response = client.attr("send")(request, py::arg("stream") = true);
        try {
            std::string body;
            bool whole = true;
            for (py::handle chunk : response.attr("iter_raw")()) {
                body += std::string(py::reinterpret_borrow<py::bytes>(chunk));
                if (body.size() > max_bytes) {
                    whole = false;
                    break;
                }
            }
            // A body that ends with its connection may have been cut off by
            // the deadline rather than ended by the peer.
            if (whole && exchange.expired()) raise_object(deadline_error(exchange));
            if (whole) {
                py::object challenge = response.attr("headers").attr("get")("www-authenticate", "");
                out = SmallAnswer{py::cast<long long>(response.attr("status_code")), py::bytes(body), utf8(challenge)};
            }
        } catch (...) {
            close_quietly(response);
            throw;
        }
        response.attr("close")();
        client.attr("close")();
    } catch (py::error_already_set& e) {
        close_quietly(client);
        // What failed once the deadline had passed was cut off by it (or
        // timed out itself): the answer did not come in time.
        if (e.matches(PyExc_Exception) && exchange.expired() &&
            !e.matches(py::module_::import("httpx").attr("TimeoutException")))
            raise_object(deadline_error(exchange), e.value());
        throw;
    } catch (...) {
        close_quietly(client);
        throw;
    }
    return out;
}

bool guarded(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    } catch (py::builtin_exception&) {
        return false;
    } catch (std::exception&) {
        return false;
    }
}

py::object own_uid() {
    py::module_ os = py::module_::import("os");
    if (!py::hasattr(os, "getuid")) return py::none();
    return os.attr("getuid")();
}

py::dict result(const char* status) {
    py::dict out;
    out["status"] = py::str(status);
    return out;
}

namespace {

// The process id that a host program's field names: plain decimal digits of
// a positive number in the range of the system's process ids (32 bits
// unsigned on Windows, a signed 32-bit pid_t elsewhere). Anything else names
// no process.
std::optional<long long> pid_of(py::handle field, bool windows) {
    const std::string text = utf8(field);
    if (text.empty() || text.size() > 10) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    const long long max = windows ? 0xFFFFFFFFLL : 0x7FFFFFFFLL;
    if (value < 1 || value > max) return std::nullopt;
    return value;
}

// A listening socket that the host tool lists, and the process it names
// for it (nothing when that is no process id).
struct Listener {
    std::optional<long long> pid;
    IpAddress bound;
};

// The address of a socket as the host tools print it, "<address>:<port>"
// (IPv6 in brackets; "*" for the wildcard of `family`, "IPv4" or "IPv6", as
// lsof prints it), when it is on `port`; nothing for anything else. An IPv6
// socket bound to an IPv4-mapped address prints as that IPv4 address.
std::optional<IpAddress> listening_address(const std::string& name, const std::string& family,
                                           const std::string& port) {
    const auto colon = name.rfind(':');
    if (colon == std::string::npos || name.substr(colon + 1) != port) return std::nullopt;
    std::string host = name.substr(0, colon);
    if (host == "*") {
        if (family != "IPv4" && family != "IPv6") return std::nullopt;
        return ip_address(family == "IPv6", IpAddress{}.data());
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return parse_ip(host);
}

// The process of the first listener on the probe's address, else of the
// first on the wildcard address of its family; -1 when there is none, or
// when the one chosen names no process.
py::object pid_on_probe_address(const std::vector<Listener>& listeners, const std::optional<IpAddress>& probe) {
    if (!probe) return py::int_(-1);
    const Listener* chosen = nullptr;
    for (const auto& listener : listeners) {
        const Reach where = reach(*probe, listener.bound);
        if (where == Reach::Exact) {
            chosen = &listener;
            break;
        }
        if (where == Reach::Wildcard && !chosen) chosen = &listener;
    }
    if (!chosen || !chosen->pid) return py::int_(-1);
    return py::int_(*chosen->pid);
}

// The listeners of `port` in netstat -ano's lines: "TCP <local> <foreign>
// LISTENING <pid>".
std::vector<Listener> netstat_listeners(py::handle output, const std::string& port) {
    std::vector<Listener> found;
    for (py::handle line : py::list(output.attr("splitlines")())) {
        if (utf8(line).find("LISTENING") == std::string::npos) continue;
        py::list fields = line.attr("split")();
        if (fields.size() < 2) continue;
        // The local address must end in exactly this port: ":80" is not a
        // match for a listener on 8080.
        if (auto bound = listening_address(utf8(fields[1]), "", port))
            found.push_back({pid_of(fields[fields.size() - 1], true), *bound});
    }
    return found;
}

// The listeners in lsof's field output (-Fptn): a line "p<pid>" for each
// process, then for each of its sockets "t<IPv4|IPv6>" and "n<address>:<port>";
// lines of other fields are passed over.
std::vector<Listener> lsof_listeners(py::handle output, const std::string& port) {
    std::vector<Listener> found;
    std::optional<long long> pid;
    std::string family;
    for (py::handle item : py::list(output.attr("splitlines")())) {
        const std::string line = utf8(item);
        if (line.empty()) continue;
        const std::string value = line.substr(1);
        switch (line[0]) {
            case 'p':
                pid = pid_of(py::str(value), false);
                family.clear();
                break;
            case 'f':
                family.clear();
                break;
            case 't':
                family = value;
                break;
            case 'n':
                if (auto bound = listening_address(value, family, port)) found.push_back({pid, *bound});
                family.clear();
                break;
            default:
                break;
        }
    }
    return found;
}

}  // namespace

py::object listener_pid(const std::string& port) {
    py::object found = py::int_(-1);
    guarded([&] {
        const bool windows = system_name() == "Windows";
        auto done = windows ? run_program({"netstat", "-ano"}, 10.0)
                            : run_program({"lsof", "-nP", "-iTCP:" + port, "-sTCP:LISTEN", "-Fptn"}, 5.0);
        if (!done) return;
        py::object output = done->attr("stdout");
        std::vector<Listener> listeners;
        if (windows) {
            listeners = netstat_listeners(output, port);
        } else {
            if (!py::object(done->attr("returncode")).equal(py::int_(0))) return;
            listeners = lsof_listeners(output, port);
        }
        found = pid_on_probe_address(listeners, probe_ip(py::str(port)));
    });
    return found;
}

std::optional<long long> pid_value(py::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
    int overflow = 0;
    long long pid = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || pid < 1) return std::nullopt;
    return pid;
}

namespace {

py::object gateway_port() { return py::int_(attr("gateway_config")().attr("port")); }

py::object is_gateway_running() {
    py::object port = attr("_gateway_port")();
    // Settings and the HTTP client load before the probes; their errors are
    // the caller's.
    probe_host();
    py::module_::import("httpx");
    bool answered = guarded([&] { http_get(gateway_url(port, "/health"), false); }) ||
                    guarded([&] { http_get(gateway_url(port, "/mcp/"), false); });
    if (!answered) return py::none();
    return listener_pid(port_text(port));
}

// Whether the gateway's address takes a plain TCP connection within the
// probe's time-out. Asked after detection found nothing answering: a refused
// connection means nothing listens; a connection taken means something holds
// the port but answers nothing in time (a gateway that is hung or stopped, or
// another program). A connection that is neither taken nor refused in time
// meets a listener whose queue is full (another account's storm of
// connections): the port is held all the same.
py::object port_takes_connections() {
    py::object port = attr("_gateway_port")();
    const std::string host = probe_address();
    bool taken = false;
    try {
        py::object conn = py::module_::import("socket").attr("create_connection")(
            py::make_tuple(py::str(host), port), py::arg("timeout") = kHttpTimeout);
        conn.attr("close")();
        taken = true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TimeoutError)) taken = true;
        else if (!e.matches(PyExc_Exception)) throw;
    }
    return py::bool_(taken);
}

}  // namespace

void bind_probe(py::module_& m) {
    m.def("_gateway_port", &gateway_port, "The configured gateway port.");
    m.def("_is_gateway_running", &is_gateway_running,
          "The id of the process listening on the gateway port, -1 when something answers but its "
          "process is unknown, None when nothing answers.");
    m.def("_gateway_port_takes_connections", &port_takes_connections,
          "True when the gateway port takes a plain TCP connection within 3 s, whether or not anything answers "
          "on it, or leaves it waiting that long (a full queue); False when the connection is refused or fails "
          "otherwise.");
}

}  // namespace torvel::gateway_control
