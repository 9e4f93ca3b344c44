// Identity checks of a running gateway: does another account own it, and does
// it run another installed version than this process?
//
// Ownership is taken from the system where it can be read: on Linux the
// kernel's socket tables name the account of the listening socket. Only where
// they cannot be read does the gateway's own word (its /health owner record)
// decide. Either way, only an answer on /health as the gateway writes it
// shows that the gateway, and not another program, holds the port; a port
// that gives no whole answer in time shows neither, and is refused in words
// that say so.
#include "gateway_control.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace torvel::gateway_control {

namespace {

const char* const kStopHint = "Stop it as that user, or set TORVEL_GATEWAY_PORT to a free port.";

// ---------------------------------------------------------------- socket tables

struct Listener {
    bool v6 = false;
    std::array<unsigned char, 16> addr{};  // IPv4 in the first four bytes
    unsigned port = 0;
    long long uid = -1;
};

bool parse_hex_word(const std::string& text, size_t at, unsigned char* out) {
    if (at + 8 > text.size()) return false;
    uint32_t word = 0;
    for (size_t i = at; i < at + 8; ++i) {
        char c = text[i];
        uint32_t v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else return false;
        word = (word << 4) | v;
    }
    // The kernel prints each 32-bit word of the address as a number in the
    // machine's own byte order.
    std::memcpy(out, &word, 4);
    return true;
}

// One row of /proc/net/tcp or tcp6, when it is a listening socket.
std::optional<Listener> parse_row(const std::string& line) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) return std::nullopt;
    if (state != "0A") return std::nullopt;  // TCP_LISTEN
    auto colon = local.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string addr = local.substr(0, colon);
    Listener row;
    if (addr.size() == 8) {
        if (!parse_hex_word(addr, 0, row.addr.data())) return std::nullopt;
    } else if (addr.size() == 32) {
        row.v6 = true;
        for (size_t w = 0; w < 4; ++w)
            if (!parse_hex_word(addr, w * 8, row.addr.data() + w * 4)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    try {
        row.port = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
        row.uid = std::stoll(uid);
    } catch (std::exception&) {
        return std::nullopt;
    }
    return row;
}

// Every listening socket of the tables named by the module's _PROC_NET_TCP;
// nothing when none of them can be read.
std::optional<std::vector<Listener>> read_socket_tables() {
    std::vector<std::string> paths;
    for (py::handle p : attr("_PROC_NET_TCP")) paths.push_back(fspath(p));
    std::vector<Listener> rows;
    bool any = false;
    {
        py::gil_scoped_release release;
        for (const auto& path : paths) {
            std::ifstream file(path);
            if (!file) continue;
            any = true;
            std::string line;
            std::getline(file, line);  // header
            while (std::getline(file, line))
                if (auto row = parse_row(line)) rows.push_back(*row);
        }
    }
    if (!any) return std::nullopt;
    return rows;
}

struct Target {
    enum Kind { Any, V4, V6 } kind = Any;
    std::array<unsigned char, 16> addr{};
};

Target literal_target(const std::string& host) {
    Target t;
    if (inet_pton(AF_INET, host.c_str(), t.addr.data()) == 1) t.kind = Target::V4;
    else if (inet_pton(AF_INET6, host.c_str(), t.addr.data()) == 1) t.kind = Target::V6;
    return t;
}

// The address the probes reach, as raw bytes. A host name is resolved as the
// probe's connection resolves it (its first address); Any when it cannot be.
Target probe_target(py::handle port) {
    std::string host = probe_host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Target t = literal_target(host);
    if (t.kind != Target::Any) return t;
    guarded([&] {
        py::module_ socket = py::module_::import("socket");
        py::list found = socket.attr("getaddrinfo")(py::str(host), port, py::arg("type") = socket.attr("SOCK_STREAM"));
        if (found.size() == 0) return;
        std::string addr = text_of(py::tuple(py::tuple(found[0])[4])[0]);
        t = literal_target(addr.substr(0, addr.find('%')));
    });
    return t;
}

bool all_zero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The sockets on the port that the probe may reach, in the order the kernel
// prefers them: bound to the probed address itself, then a wildcard bind of
// the probe's own family, then (IPv4 probes) an IPv6 wildcard. An IPv4 and an
// IPv6 wildcard only live side by side when the IPv6 one takes no IPv4
// connections, so the IPv4 one gets the probe.
struct Reached {
    std::vector<long long> exact, wildcard, v6_wildcard;
    const std::vector<long long>& first() const {
        if (!exact.empty()) return exact;
        if (!wildcard.empty()) return wildcard;
        return v6_wildcard;
    }
};

void classify(const Listener& row, const Target& target, Reached& reached) {
    if (target.kind == Target::Any) {
        reached.exact.push_back(row.uid);
        return;
    }
    if (target.kind == Target::V4) {
        if (!row.v6) {
            if (std::memcmp(row.addr.data(), target.addr.data(), 4) == 0) reached.exact.push_back(row.uid);
            else if (all_zero(row.addr.data(), 4)) reached.wildcard.push_back(row.uid);
            return;
        }
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(row.addr.data(), mapped, 12) == 0 &&
            std::memcmp(row.addr.data() + 12, target.addr.data(), 4) == 0)
            reached.exact.push_back(row.uid);
        else if (all_zero(row.addr.data(), 16))
            reached.v6_wildcard.push_back(row.uid);
        return;
    }
    if (!row.v6) return;
    if (row.addr == target.addr) reached.exact.push_back(row.uid);
    else if (all_zero(row.addr.data(), 16)) reached.wildcard.push_back(row.uid);
}

std::string account_name(long long uid) {
    std::string name;
    bool ok = guarded([&] {
        py::object entry = py::module_::import("pwd").attr("getpwuid")(py::int_(uid));
        name = text_of(entry.attr("pw_name"));
    });
    if (!ok || name.empty()) return "uid " + std::to_string(uid);
    return name;
}

py::object uid_message(const std::string& port, const std::string& who, const std::string& their_uid,
                       const std::string& my_uid) {
    return py::str("the gateway on port " + port + " is owned by " + who + " (uid " + their_uid +
                   "), not you (uid " + my_uid + "). " + kStopHint);
}

// The decision from the socket tables.
py::object table_conflict(const std::vector<Listener>& rows, long long wanted, const std::string& port,
                          long long my_uid) {
    Target target = probe_target(py::int_(wanted));
    Reached found;
    for (const auto& row : rows)
        if (static_cast<long long>(row.port) == wanted) classify(row, target, found);
    const auto& reached = found.first();
    if (reached.empty())
        return py::str("the gateway on port " + port +
                       " cannot be shown to be yours (no listening socket of your account). Stop it, or set "
                       "TORVEL_GATEWAY_PORT to a free port.");
    for (long long uid : reached)
        if (uid == my_uid) return py::none();
    long long theirs = reached.front();
    return uid_message(port, account_name(theirs), std::to_string(theirs), std::to_string(my_uid));
}

// ---------------------------------------------------------------- is it the gateway?

// The gateway's answer is a few hundred bytes.
constexpr size_t kHealthMaxBytes = 64 * 1024;

py::object builtin_int(py::handle value) { return py::module_::import("builtins").attr("int")(value); }

bool text_or_null(py::handle value) { return value.is_none() || PyUnicode_CheckExact(value.ptr()); }

// A uid as the gateway writes it: an integer or null; text that spells an
// integer is taken as that integer.
bool uid_field(py::handle value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return true;
    if (!PyUnicode_CheckExact(value.ptr())) return false;
    return guarded([&] { builtin_int(value); });
}

}  // namespace

HealthAnswer gateway_health(py::handle port) {
    HealthAnswer out;
    py::module_ httpx = py::module_::import("httpx");
    py::object refused = httpx.attr("ConnectError");
    py::object timed_out = httpx.attr("TimeoutException");
    try {
        auto answer = http_get_small(gateway_url(port, "/health"), kHealthMaxBytes);
        if (!answer || answer->first != 200) return out;
        py::object body = py::module_::import("json").attr("loads")(answer->second);
        if (!PyDict_CheckExact(body.ptr())) return out;
        py::object status = body.attr("get")("status");
        if (!PyUnicode_CheckExact(status.ptr()) || !truthy(status)) return out;
        py::object owner = body.attr("get")("owner");
        if (!PyDict_CheckExact(owner.ptr())) return out;
        py::object uid = owner.attr("get")("uid");
        py::object home = owner.attr("get")("home");
        if (!uid_field(uid) || !text_or_null(home) || !text_or_null(owner.attr("get")("user"))) return out;
        if (uid.is_none() && !truthy(home)) return out;  // names no account
        out.kind = HealthAnswer::Gateway;
        out.owner = py::reinterpret_borrow<py::dict>(owner);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (e.matches(refused)) out.kind = HealthAnswer::Nothing;
        else if (e.matches(timed_out)) out.kind = HealthAnswer::Silent;
    } catch (std::exception&) {
    }
    return out;
}

std::string other_program_message(const std::string& port) {
    return "port " + port +
           " is held by another program, not the MCP Gateway (it gives no gateway answer on /health). Stop that "
           "program, or set TORVEL_GATEWAY_PORT to a free port.";
}

std::string silent_message(const std::string& port) {
    return "port " + port + " gives no whole answer on /health within " +
           utf8(py::str("{:g}").format(py::float_(kHttpTimeout))) +
           " s: the MCP Gateway there is busy or hung, or another program holds it. Stop it (stop_gateway() stops "
           "a gateway of yours), or set TORVEL_GATEWAY_PORT to a free port.";
}

namespace {

// ---------------------------------------------------------------- the owner check

// The refusal that the answer on /health calls for, if any: another
// program's answer, or none in time.
std::optional<std::string> answer_refusal(const HealthAnswer& health, const std::string& port) {
    if (health.kind == HealthAnswer::OtherProgram) return other_program_message(port);
    if (health.kind == HealthAnswer::Silent) return silent_message(port);
    return std::nullopt;
}

py::object owner_conflict(py::object port_arg) {
    py::int_ port = int_param(port_arg, "port");
    const std::string port_s = text_of(port);
    py::object my_uid = own_uid();

    if (!my_uid.is_none() && system_name() == "Linux") {
        if (auto rows = read_socket_tables()) {
            py::object conflict = table_conflict(*rows, int_param_ll(port, "port"), port_s,
                                                 py::cast<long long>(builtin_int(my_uid)));
            if (!conflict.is_none()) return conflict;
            // This account's socket: the gateway's, or another program's?
            if (auto refusal = answer_refusal(gateway_health(port), port_s)) return py::str(*refusal);
            return py::none();
        }
    }

    // No socket table to read: the gateway's own owner record decides. When
    // nothing answers any more, there is no one to refuse.
    HealthAnswer health = gateway_health(port);
    if (auto refusal = answer_refusal(health, port_s)) return py::str(*refusal);
    if (health.kind == HealthAnswer::Nothing) return py::none();
    py::dict owner = health.owner;

    py::object their_uid = owner.attr("get")("uid");
    if (!my_uid.is_none() && !their_uid.is_none()) {
        if (builtin_int(my_uid).equal(builtin_int(their_uid))) return py::none();
        py::object user = owner.attr("get")("user");
        std::string who = truthy(user) ? text_of(user) : "uid " + text_of(their_uid);
        return uid_message(port_s, who, text_of(their_uid), text_of(my_uid));
    }
    std::string my_home = text_of(attr("TORVEL_HOME"));
    py::object their_home = owner.attr("get")("home");
    if (truthy(their_home) && text_of(their_home) != my_home) {
        py::object user = owner.attr("get")("user");
        std::string who = truthy(user) ? text_of(user) : "another account";
        return py::str("the gateway on port " + port_s + " is owned by " + who + " (home " + text_of(their_home) +
                       "), not you (home " + my_home + "). " + kStopHint);
    }
    return py::none();
}

// ---------------------------------------------------------------- the stale-version warning

void warn_if_stale_gateway(py::object port_arg) {
    py::int_ port = int_param(port_arg, "port");
    if (truthy(attr("_GATEWAY_VERSION_CHECKED"))) return;
    state_set(kModule, "_GATEWAY_VERSION_CHECKED", py::bool_(true));
    guarded([&] {
        py::object installed = import_attr("importlib.metadata", "version")("torvel");
        py::object response = http_get(gateway_url(port, "/health"), true);
        py::object body = response.attr("json")();
        if (!truthy(body)) body = py::dict();
        py::object running = body.attr("get")("version");
        if (!truthy(running) || running.equal(installed)) return;
        print_line("\u26a0 MCP Gateway is running " + text_of(running) + ", this CLI is " + text_of(installed) +
                   " \u2014 restart it with `torvel gateway restart` to serve this CLI's code.");
        print_line("   If it persists after a restart, two torvel installs differ (the gateway was started "
                   "from a different one); run the same torvel you mean to use.");
    });
}

}  // namespace

void bind_identity(py::module_& m) {
    m.def("_gateway_owner_conflict", &owner_conflict, py::arg("port"),
          "The refusal message when another account owns the gateway on `port`, else None.");
    m.def("_warn_if_stale_gateway", &warn_if_stale_gateway, py::arg("port"),
          "Warn once per process when the gateway on `port` runs another installed version.");
}

}  // namespace torvel::gateway_control
