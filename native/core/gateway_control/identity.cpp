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
//
// The same tables name the account at the other end of a connection that the
// gateway accepts from this machine, so that it can turn away other accounts
// before it reads anything of theirs.
#include "gateway_control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace torvel::gateway_control {

namespace {

const char* const kStopHint = "Stop it as that user, or set TORVEL_GATEWAY_PORT to a free port.";

// ---------------------------------------------------------------- socket tables

// One row of /proc/net/tcp or tcp6: the socket's own end, the end it is
// connected to, its state and the account that owns it.
struct SocketRow {
    bool v6 = false;
    std::array<unsigned char, 16> local{};  // IPv4 in the first four bytes
    std::array<unsigned char, 16> remote{};
    unsigned local_port = 0;
    unsigned remote_port = 0;
    unsigned state = 0;
    long long uid = -1;
    unsigned long long inode = 0;  // 0 where the row does not tell
};

constexpr unsigned kTcpListen = 0x0A;
constexpr unsigned kTcpTimeWait = 0x06;

bool hex_digit(char c, uint32_t& v) {
    if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') v = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') v = static_cast<uint32_t>(c - 'a' + 10);
    else return false;
    return true;
}

bool parse_hex_word(std::string_view text, size_t at, unsigned char* out) {
    if (at + 8 > text.size()) return false;
    uint32_t word = 0;
    for (size_t i = at; i < at + 8; ++i) {
        uint32_t v;
        if (!hex_digit(text[i], v)) return false;
        word = (word << 4) | v;
    }
    // The kernel prints each 32-bit word of the address as a number in the
    // machine's own byte order.
    std::memcpy(out, &word, 4);
    return true;
}

bool parse_hex(std::string_view text, unsigned& out) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        uint32_t v;
        if (!hex_digit(c, v)) return false;
        value = (value << 4) | v;
    }
    out = value;
    return true;
}

// "ADDRESS:PORT" as the tables print an end of a socket: the address in 8
// (IPv4) or 32 (IPv6) hexadecimal digits, the port in hexadecimal.
bool parse_end(std::string_view text, bool& v6, std::array<unsigned char, 16>& addr, unsigned& port) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view hex = text.substr(0, colon);
    if (hex.size() == 8) {
        v6 = false;
        if (!parse_hex_word(hex, 0, addr.data())) return false;
    } else if (hex.size() == 32) {
        v6 = true;
        for (size_t w = 0; w < 4; ++w)
            if (!parse_hex_word(hex, w * 8, addr.data() + w * 4)) return false;
    } else {
        return false;
    }
    return parse_hex(text.substr(colon + 1), port);
}

// The next field of a row, fields being separated by blanks.
std::string_view next_field(std::string_view& rest) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

// One row of a table: "sl local remote st tx:rx tr:when retrnsmt uid ...".
std::optional<SocketRow> parse_row(std::string_view line) {
    std::string_view rest = line;
    std::string_view fields[8];
    for (auto& field : fields) {
        field = next_field(rest);
        if (field.empty()) return std::nullopt;
    }
    SocketRow row;
    bool remote_v6 = false;
    if (!parse_end(fields[1], row.v6, row.local, row.local_port)) return std::nullopt;
    if (!parse_end(fields[2], remote_v6, row.remote, row.remote_port) || remote_v6 != row.v6) return std::nullopt;
    if (!parse_hex(fields[3], row.state)) return std::nullopt;
    auto [end, err] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), row.uid);
    if (err != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
    next_field(rest);  // the timeout
    const std::string_view inode = next_field(rest);
    auto [inode_end, inode_err] = std::from_chars(inode.data(), inode.data() + inode.size(), row.inode);
    if (inode_err != std::errc() || inode_end != inode.data() + inode.size()) row.inode = 0;
    return row;
}

// The tables named by the module's _PROC_NET_TCP, as paths.
std::vector<std::string> table_paths() {
    std::vector<std::string> paths;
    for (py::handle p : attr("_PROC_NET_TCP")) paths.push_back(fspath(p));
    return paths;
}

// Hands every row of the tables to `visit`, in order, until it answers true;
// a table that cannot be opened is passed over. Reads in large blocks and
// touches no interpreter object: callers release the GIL around it. False
// when none of the tables could be read.
bool scan_socket_tables(const std::vector<std::string>& paths, const std::function<bool(const SocketRow&)>& visit) {
    bool any = false;
    std::vector<char> block(256 * 1024);
    for (const auto& path : paths) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        any = true;
        std::string pending;
        bool header = true, stop = false;
        auto take = [&](std::string_view line) {
            if (header) header = false;  // the column names
            else if (auto row = parse_row(line)) stop = visit(*row);
        };
        while (!stop) {
            ssize_t n = ::read(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view data(block.data(), static_cast<size_t>(n));
            size_t newline;
            while (!stop && (newline = data.find('\n')) != std::string_view::npos) {
                if (pending.empty()) {
                    take(data.substr(0, newline));
                } else {
                    pending.append(data.substr(0, newline));
                    take(pending);
                    pending.clear();
                }
                data.remove_prefix(newline + 1);
            }
            pending.append(data);
        }
        if (!stop && !pending.empty()) take(pending);
        ::close(fd);
        if (stop) break;
    }
    return any;
}

// Every listening socket of the tables; nothing when none of them can be
// read.
std::optional<std::vector<SocketRow>> read_socket_tables() {
    std::vector<std::string> paths = table_paths();
    std::vector<SocketRow> rows;
    bool any;
    {
        py::gil_scoped_release release;
        any = scan_socket_tables(paths, [&](const SocketRow& row) {
            if (row.state == kTcpListen) rows.push_back(row);
            return false;
        });
    }
    if (!any) return std::nullopt;
    return rows;
}

// The sockets on the port that the probe reaches: bound to the probed
// address itself, or to the wildcard address of its family. The kernel hands
// the connection to the first kind when there is one.
struct Reached {
    std::vector<long long> exact, wildcard;
    const std::vector<long long>& first() const { return exact.empty() ? wildcard : exact; }
};

void classify(const SocketRow& row, const std::optional<IpAddress>& probe, Reached& reached) {
    if (!probe) return;
    switch (reach(*probe, ip_address(row.v6, row.local.data()))) {
        case Reach::Exact:
            reached.exact.push_back(row.uid);
            break;
        case Reach::Wildcard:
            reached.wildcard.push_back(row.uid);
            break;
        case Reach::Elsewhere:
            break;
    }
}

py::object builtin_int(py::handle value) { return py::module_::import("builtins").attr("int")(value); }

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

long long my_uid_value() { return py::cast<long long>(builtin_int(own_uid())); }

// The listening sockets of `rows` on the port `wanted` that the probe's
// connection reaches, by their accounts.
Reached reached_on(const std::vector<SocketRow>& rows, long long wanted) {
    const std::optional<IpAddress> probe = probe_ip(py::int_(wanted));
    Reached found;
    for (const auto& row : rows)
        if (static_cast<long long>(row.local_port) == wanted) classify(row, probe, found);
    return found;
}

// The decision from the socket tables.
py::object table_conflict(const std::vector<SocketRow>& rows, long long wanted, const std::string& port,
                          long long my_uid) {
    const Reached found = reached_on(rows, wanted);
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

}  // namespace

std::string other_uid_message(const std::string& port, long long their_uid) {
    return utf8(uid_message(port, account_name(their_uid), std::to_string(their_uid),
                            std::to_string(my_uid_value())));
}

std::string service_uid_message(const std::string& service, long long their_uid, bool allow_root) {
    const long long me = my_uid_value();
    const std::string who = account_name(their_uid);
    const std::string mine =
        "this account (uid " + std::to_string(me) + ")" + (allow_root && me != 0 ? " nor root" : "");
    return "The solver service at " + service + " is served by another account, " + who + " (uid " +
           std::to_string(their_uid) + "), not " + mine + ": nothing was sent to it. Stop that service as " + who +
           ", or register this account's own service at another address.";
}

std::optional<std::string> table_refusal(long long port) {
    if (own_uid().is_none() || system_name() != "Linux") return std::nullopt;
    auto rows = read_socket_tables();
    if (!rows) return std::nullopt;
    const long long me = my_uid_value();
    const Reached found = reached_on(*rows, port);
    const auto& reached = found.first();
    if (reached.empty()) return std::nullopt;
    for (long long uid : reached)
        if (uid == me) return std::nullopt;
    return other_uid_message(std::to_string(port), reached.front());
}

std::optional<unsigned long long> own_listener_inode(long long port) {
    py::object my_uid = own_uid();
    if (my_uid.is_none() || system_name() != "Linux") return std::nullopt;
    auto rows = read_socket_tables();
    if (!rows) return std::nullopt;
    const std::optional<IpAddress> probe = probe_ip(py::int_(port));
    if (!probe) return std::nullopt;
    const long long me = py::cast<long long>(builtin_int(my_uid));
    // The kernel hands the probe's connection to a socket bound to its very
    // address when there is one, else to one bound to the wildcard.
    std::optional<unsigned long long> exact, wildcard;
    for (const auto& row : *rows) {
        if (static_cast<long long>(row.local_port) != port || row.uid != me || row.inode == 0) continue;
        switch (reach(*probe, ip_address(row.v6, row.local.data()))) {
            case Reach::Exact:
                if (!exact) exact = row.inode;
                break;
            case Reach::Wildcard:
                if (!wildcard) wildcard = row.inode;
                break;
            case Reach::Elsewhere:
                break;
        }
    }
    // Only where the socket that takes the probe's connection is this
    // account's.
    if (!reached_on(*rows, port).exact.empty()) return exact;
    return wildcard;
}

namespace {

// ---------------------------------------------------------------- the peer of a connection

// A connection's two ends as one key: the peer's address and port, then the
// local ones.
std::string connection_key(const IpAddress& peer, unsigned peer_port, const IpAddress& local, unsigned local_port) {
    std::string key;
    key.reserve(36);
    key.append(reinterpret_cast<const char*>(peer.data()), peer.size());
    key.push_back(static_cast<char>(peer_port >> 8));
    key.push_back(static_cast<char>(peer_port & 0xff));
    key.append(reinterpret_cast<const char*>(local.data()), local.size());
    key.push_back(static_cast<char>(local_port >> 8));
    key.push_back(static_cast<char>(local_port & 0xff));
    return key;
}

// The accounts that own the other ends of connections on this machine: for
// each (peer, local) pair, the row whose own end is `peer` and whose other
// end is `local`. The tables are read once for all of them, up to the last
// row wanted; None for a connection whose row is not found (its peer is on
// another machine, or gone) and for all of them when the tables cannot be
// read.
py::list peer_uids(py::object connections_arg) {
    require_list(connections_arg, "connections");
    py::list connections = py::reinterpret_borrow<py::list>(connections_arg);
    std::unordered_map<std::string, std::vector<size_t>> wanted;
    for (size_t i = 0; i < connections.size(); ++i) {
        py::handle pair = connections[i];
        if (!PyTuple_CheckExact(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            throw py::type_error("Argument 'connections' has incorrect type (expected a list of (peer, local) "
                                 "tuples, got " + repr_of(pair) + " in it)");
        auto peer = socket_end(PyTuple_GET_ITEM(pair.ptr(), 0), "peer");
        auto local = socket_end(PyTuple_GET_ITEM(pair.ptr(), 1), "local");
        if (peer && local) wanted[connection_key(peer->addr, peer->port, local->addr, local->port)].push_back(i);
    }
    std::vector<std::optional<long long>> uids(connections.size());
    if (!wanted.empty()) {
        std::vector<std::string> paths = table_paths();
        py::gil_scoped_release release;
        size_t left = wanted.size();
        scan_socket_tables(paths, [&](const SocketRow& row) {
            // A listening socket has no other end, and a closed one in
            // TIME_WAIT no owner any more.
            if (row.state == kTcpListen || row.state == kTcpTimeWait) return false;
            auto found = wanted.find(connection_key(ip_address(row.v6, row.local.data()), row.local_port,
                                                    ip_address(row.v6, row.remote.data()), row.remote_port));
            if (found == wanted.end() || found->second.empty()) return false;
            for (size_t i : found->second) uids[i] = row.uid;
            found->second.clear();
            return --left == 0;
        });
    }
    py::list out;
    for (const auto& uid : uids) out.append(uid ? py::object(py::int_(*uid)) : py::object(py::none()));
    return out;
}

}  // namespace

std::optional<long long> table_peer_uid(const SocketEnd& peer, const SocketEnd& local) {
    std::vector<std::string> paths = table_paths();
    long long uid = -1;
    bool any;
    {
        py::gil_scoped_release release;
        any = scan_socket_tables(paths, [&](const SocketRow& row) {
            if (row.state == kTcpListen || row.state == kTcpTimeWait) return false;
            if (row.local_port != peer.port || row.remote_port != local.port ||
                ip_address(row.v6, row.local.data()) != peer.addr ||
                ip_address(row.v6, row.remote.data()) != local.addr)
                return false;
            uid = row.uid;
            return true;
        });
    }
    if (!any) return std::nullopt;
    return uid;
}

namespace {

// ---------------------------------------------------------------- is it the gateway?

// The gateway's answer is a few hundred bytes.
constexpr size_t kHealthMaxBytes = 64 * 1024;

bool text_or_null(py::handle value) { return value.is_none() || PyUnicode_CheckExact(value.ptr()); }

// A uid as the gateway writes it: an integer or null; text that spells an
// integer is taken as that integer.
bool uid_field(py::handle value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return true;
    if (!PyUnicode_CheckExact(value.ptr())) return false;
    return guarded([&] { builtin_int(value); });
}

// The gateway's answer to a caller of another account, whatever it asks:
// status 401, this body word for word, and a Bearer challenge.
constexpr std::string_view kOtherAccountBody =
    "Unauthorized: send this account's gateway token as 'Authorization: Bearer <token>'.\n";

bool refuses_other_accounts(const SmallAnswer& answer) {
    if (answer.status != 401 || std::string(answer.body) != kOtherAccountBody) return false;
    std::string scheme = answer.challenge;
    scheme.erase(0, scheme.find_first_not_of(" \t"));
    scheme.erase(scheme.find_last_not_of(" \t") + 1);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "bearer";
}

}  // namespace

HealthAnswer gateway_health(py::handle port, double timeout) {
    HealthAnswer out;
    py::module_ httpx = py::module_::import("httpx");
    py::object refused = httpx.attr("ConnectError");
    py::object timed_out = httpx.attr("TimeoutException");
    try {
        auto answer = http_get_small(gateway_url(port, "/health"), kHealthMaxBytes, timeout);
        if (answer && refuses_other_accounts(*answer)) out.kind = HealthAnswer::OtherAccount;
        if (!answer || answer->status != 200) return out;
        py::object body = py::module_::import("json").attr("loads")(answer->body);
        if (!PyDict_CheckExact(body.ptr())) return out;
        out.pid = pid_value(body.attr("get")("pid"));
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

std::string other_account_message(const std::string& port) {
    return "port " + port +
           " is held by another account's MCP Gateway (it refuses this account on /health). Stop it as its owner, "
           "or set TORVEL_GATEWAY_PORT to a free port.";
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
// account's gateway, another program's answer, or none in time.
std::optional<std::string> answer_refusal(const HealthAnswer& health, const std::string& port) {
    if (health.kind == HealthAnswer::OtherAccount) return other_account_message(port);
    if (health.kind == HealthAnswer::OtherProgram) return other_program_message(port);
    if (health.kind == HealthAnswer::Silent) return silent_message(port);
    return std::nullopt;
}

py::object owner_conflict(py::object port_arg, py::object wait_arg) {
    py::int_ port = int_param(port_arg, "port");
    require_real(wait_arg, "wait", true);
    const double wait = wait_arg.is_none() ? own_gateway_wait() : py::cast<double>(py::float_(wait_arg));
    const double began = monotonic();
    // A caller that waits less than a request's time-out waits no longer for
    // the first request either.
    const double first_timeout = wait > 0 ? std::min(kHttpTimeout, wait) : kHttpTimeout;
    const std::string port_s = text_of(port);
    py::object my_uid = own_uid();

    if (!my_uid.is_none() && system_name() == "Linux") {
        if (auto rows = read_socket_tables()) {
            const long long wanted = int_param_ll(port, "port");
            const long long me = py::cast<long long>(builtin_int(my_uid));
            py::object conflict = table_conflict(*rows, wanted, port_s, me);
            if (!conflict.is_none()) return conflict;
            // This account's socket: the gateway's, or another program's?
            HealthAnswer health = gateway_health(port, first_timeout);
            // This account's own gateway that is slow to answer is waited
            // for; anything else that answers nothing in time is refused.
            if (health.kind == HealthAnswer::Silent && wait > 0 && own_gateway_pid(port)) {
                health = wait_for_answer(port, began + wait);
                if (health.kind == HealthAnswer::Silent) {
                    // The socket may have become another account's meanwhile:
                    // that account is named, not this account's gateway.
                    if (auto named = table_refusal(wanted)) return py::str(*named);
                    return py::str(own_silent_message(port_s, monotonic() - began));
                }
                // The gateway waited for may have gone meanwhile, and what
                // answered is whoever holds the port now: its socket is
                // judged again.
                if (auto again = read_socket_tables()) {
                    conflict = table_conflict(*again, wanted, port_s, me);
                    if (!conflict.is_none()) return conflict;
                }
            }
            if (auto refusal = answer_refusal(health, port_s)) return py::str(*refusal);
            return py::none();
        }
    }

    // No socket table to read: the gateway's own owner record decides. When
    // nothing answers any more, there is no one to refuse.
    HealthAnswer health = gateway_health(port, first_timeout);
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
    m.def("_gateway_owner_conflict", &owner_conflict, py::arg("port"), py::kw_only(),
          py::arg("wait") = py::none(),
          "The refusal message when another account owns the gateway on `port`, or another program holds the port, "
          "else None. This account's own gateway that gives no whole answer on /health in time is asked again "
          "for up to `wait` seconds (None: _OWN_GATEWAY_WAIT_S) before it is refused.");
    m.def("_warn_if_stale_gateway", &warn_if_stale_gateway, py::arg("port"),
          "Warn once per process when the gateway on `port` runs another installed version.");
    m.def("_peer_uids", &peer_uids, py::arg("connections"),
          "For each (peer, local) pair of socket addresses (as the socket module gives them) in the list "
          "`connections`, the user id that owns the other end of that connection, from one read of the kernel's "
          "socket tables; None where it is not found there or the tables cannot be read.");
}

}  // namespace torvel::gateway_control
