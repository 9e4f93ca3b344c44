// The peer of a connection: which account owns the other end of a connection
// that the gateway accepted from this machine, so that it can turn other
// accounts away before it reads anything of theirs.
//
// On Linux the kernel's socket diagnostics (NETLINK_SOCK_DIAG) answer that
// for one connection, named by its own pair of addresses: the kernel looks
// the socket up in its connection hash, so an answer costs the same however
// many sockets the machine has. The gateway asks (_peer_uid) through one
// netlink socket that it opens at start and keeps (_open_peer_lookup), so
// that a lookup needs no descriptor of its own even when the gateway is
// short of them. Where that query is not available, the socket tables are
// read instead (_peer_uids).
#include "gateway_control.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace torvel::gateway_control {

std::optional<SocketEnd> socket_end(py::handle value, const char* param) {
    bool fits = PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) >= 2 &&
                PyUnicode_CheckExact(PyTuple_GET_ITEM(value.ptr(), 0)) &&
                PyLong_CheckExact(PyTuple_GET_ITEM(value.ptr(), 1));
    if (!fits)
        throw py::type_error(std::string("Argument '") + param +
                             "' has incorrect type (expected a socket address tuple (host: str, port: int, ...), got " +
                             repr_of(value) + ")");
    py::tuple address = py::reinterpret_borrow<py::tuple>(value);
    std::string host = utf8(address[0]);
    host = host.substr(0, host.find('%'));
    long long port = clamp_ll(address[1]);
    if (port < 0 || port > 65535) return std::nullopt;
    SocketEnd end;
    end.port = static_cast<unsigned>(port);
    auto addr = parse_ip(host);
    if (!addr) return std::nullopt;
    end.addr = *addr;
    if (PyTuple_GET_SIZE(value.ptr()) >= 4 && PyLong_CheckExact(PyTuple_GET_ITEM(value.ptr(), 3))) {
        const long long scope = clamp_ll(address[3]);
        if (scope > 0 && scope <= 0xffffffffLL) end.scope = static_cast<unsigned>(scope);
    }
    return end;
}

namespace {

// The interpreter's OSError (or its subclass for `err`) with `what` and the
// system's text for `err`.
[[noreturn]] void raise_lookup_error(int err, const std::string& what) {
    py::object error = py::handle(PyExc_OSError)(err, what + ": " + std::strerror(err));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// What the kernel said of one connection.
struct Answer {
    enum Kind { Found, NotFound, Failed } kind = Failed;
    long long uid = -1;
    int err = 0;  // Failed: the error number
};

bool is_mapped(const IpAddress& addr) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(addr.data(), prefix, sizeof prefix) == 0;
}

// 127.0.0.0/8 (plain or IPv4-mapped) or ::1.
bool is_loopback(const IpAddress& addr) {
    if (is_mapped(addr)) return addr[12] == 127;
    static const IpAddress v6_loopback = [] {
        IpAddress a{};
        a[15] = 1;
        return a;
    }();
    return addr == v6_loopback;
}

// Whether a connection to `addr` stays on this machine: a loopback address,
// the unspecified address (which the system takes for this machine), or an
// address of one of this machine's own interfaces.
bool is_local_address(const IpAddress& addr) {
    if (is_loopback(addr)) return true;
    static const IpAddress any_v6{};
    IpAddress any_v4{};
    any_v4[10] = any_v4[11] = 0xff;
    if (addr == any_v6 || addr == any_v4) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool local = false;
    for (ifaddrs* entry = list; entry != nullptr && !local; entry = entry->ifa_next) {
        const sockaddr* where = entry->ifa_addr;
        if (where == nullptr) continue;
        if (where->sa_family == AF_INET)
            local = ip_address(false, reinterpret_cast<const unsigned char*>(
                                          &reinterpret_cast<const sockaddr_in*>(where)->sin_addr)) == addr;
        else if (where->sa_family == AF_INET6)
            local = ip_address(true, reinterpret_cast<const unsigned char*>(
                                         &reinterpret_cast<const sockaddr_in6*>(where)->sin6_addr)) == addr;
    }
    ::freeifaddrs(list);
    return local;
}

#if defined(__linux__)

// Sockets in these states own no connection of their own: a listener (the
// kernel answers with one when no connection has the asked addresses), a
// closed connection's remains (TIME_WAIT) and a connection not yet accepted.
constexpr unsigned kTcpTimeWait = 6;
constexpr unsigned kTcpListen = 10;
constexpr unsigned kTcpNewSynRecv = 12;

// The kernel's answer must come at once: it is made while the request is
// sent. The time-out only bounds a wait that should never happen.
constexpr int kReplyTimeoutMs = 1000;

class PeerLookup {
public:
    PeerLookup() {
        loopback_ = ::if_nametoindex("lo");
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) raise_lookup_error(errno, "cannot open a socket of the kernel's socket diagnostics");
        timeval timeout{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int err = check();
        if (err != 0) {
            ::close(fd_);
            fd_ = -1;
            raise_lookup_error(err, "the kernel's socket diagnostics do not name the owner of a connection");
        }
    }
    ~PeerLookup() {
        if (fd_ >= 0) ::close(fd_);
    }
    PeerLookup(const PeerLookup&) = delete;
    PeerLookup& operator=(const PeerLookup&) = delete;

    py::object uid_of(py::handle peer_arg, py::handle local_arg) {
        auto peer = socket_end(peer_arg, "peer");
        auto local = socket_end(local_arg, "local");
        if (!peer || !local) return py::none();
        Answer answer;
        {
            py::gil_scoped_release release;
            answer = ask(*peer, *local);
        }
        if (answer.kind == Answer::Failed) raise_lookup_error(answer.err, "the kernel's socket diagnostics failed");
        if (answer.kind == Answer::NotFound) return py::none();
        return py::int_(answer.uid);
    }

    // The account of the socket whose own end is `peer` and whose other end
    // is `local`. Touches no interpreter object.
    Answer ask(const SocketEnd& peer, const SocketEnd& local) {
        std::lock_guard<std::mutex> lock(mutex_);
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        const uint32_t seq = ++seq_;
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = seq;
        inet_diag_req_v2& request = message.request;
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = ~0u;
        // Two IPv4 ends (an IPv6 socket that speaks IPv4 gives them mapped)
        // are asked as IPv4, which needs no IPv6 in the kernel.
        const bool v4 = is_mapped(peer.addr) && is_mapped(local.addr);
        request.sdiag_family = v4 ? AF_INET : AF_INET6;
        inet_diag_sockid& id = request.id;
        id.idiag_sport = htons(static_cast<uint16_t>(peer.port));
        id.idiag_dport = htons(static_cast<uint16_t>(local.port));
        const size_t skip = v4 ? 12 : 0;
        std::memcpy(id.idiag_src, peer.addr.data() + skip, 16 - skip);
        std::memcpy(id.idiag_dst, local.addr.data() + skip, 16 - skip);
        id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        // The kernel finds a socket bound to a device (SO_BINDTODEVICE, which
        // any account may set before it connects; and every IPv6 link-local
        // connection) only when asked with that device, and a socket bound
        // to none whatever device is asked. A loopback connection's socket
        // can be bound to the loopback device only, a link-local one's to
        // the scope of its address.
        id.idiag_if = peer.scope ? peer.scope : (is_loopback(peer.addr) || is_loopback(local.addr) ? loopback_ : 0);

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) return {Answer::Failed, -1, errno};

        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            sockaddr_nl from{};
            socklen_t from_len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {Answer::Failed, -1, errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno};
            if (from.nl_pid != 0) continue;  // not the kernel's
            int len = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                // An answer to an earlier request that was given up.
                if (h->nlmsg_seq != seq) continue;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {Answer::Failed, -1, EPROTO};
                    int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                    if (err == ENOENT) return {Answer::NotFound};
                    return {Answer::Failed, -1, err == 0 ? EPROTO : err};
                }
                if (h->nlmsg_type == NLMSG_DONE) return {Answer::NotFound};
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return {Answer::Failed, -1, EPROTO};
                return found(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), peer, local);
            }
        }
    }

private:
    // The socket the kernel named, when it is the one asked for.
    static Answer found(const inet_diag_msg& reply, const SocketEnd& peer, const SocketEnd& local) {
        if (reply.idiag_state == kTcpListen || reply.idiag_state == kTcpTimeWait ||
            reply.idiag_state == kTcpNewSynRecv)
            return {Answer::NotFound};
        const bool v6 = reply.idiag_family == AF_INET6;
        IpAddress own{}, other{};
        std::memcpy(own.data(), reply.id.idiag_src, 16);
        std::memcpy(other.data(), reply.id.idiag_dst, 16);
        if (ip_address(v6, own.data()) != peer.addr || ntohs(reply.id.idiag_sport) != peer.port ||
            ip_address(v6, other.data()) != local.addr || ntohs(reply.id.idiag_dport) != local.port)
            return {Answer::NotFound};
        return {Answer::Found, static_cast<long long>(reply.idiag_uid)};
    }

    // Whether the kernel names this process's account for a loopback
    // connection of its own: a kernel without the TCP diagnostics answers
    // every request with "not found", which would let every peer pass. 0, or
    // the error number that tells why not.
    int check() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return errno;
        int client = -1;
        int err = 0;
        sockaddr_in where{};
        socklen_t where_len = sizeof where;
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in own{};
        socklen_t own_len = sizeof own;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &where_len) != 0 ||
            (client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 ||
            ::connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) {
            err = errno;
        } else {
            SocketEnd peer, local;
            peer.addr = ip_address(false, reinterpret_cast<const unsigned char*>(&own.sin_addr));
            peer.port = ntohs(own.sin_port);
            local.addr = ip_address(false, reinterpret_cast<const unsigned char*>(&where.sin_addr));
            local.port = ntohs(where.sin_port);
            Answer answer = ask(peer, local);
            if (answer.kind == Answer::Failed) err = answer.err;
            else if (answer.kind == Answer::NotFound || answer.uid != static_cast<long long>(::geteuid()))
                err = ENOTSUP;
        }
        if (client >= 0) ::close(client);
        ::close(listener);
        return err;
    }

    int fd_ = -1;
    unsigned loopback_ = 0;  // the loopback device's index
    uint32_t seq_ = 0;
    std::mutex mutex_;
};

#else  // no socket diagnostics on this system

class PeerLookup {
public:
    PeerLookup() { raise_lookup_error(ENOSYS, "the kernel's socket diagnostics are Linux's"); }
    py::object uid_of(py::handle, py::handle) { return py::none(); }
    Answer ask(const SocketEnd&, const SocketEnd&) { return {Answer::Failed, -1, ENOSYS}; }
};

#endif

// The lookup of the process: opened once, kept until the process ends.
std::mutex opened_mutex;
std::unique_ptr<PeerLookup> opened;

void open_peer_lookup() {
    std::lock_guard<std::mutex> lock(opened_mutex);
    if (!opened) opened = std::make_unique<PeerLookup>();
}

py::object peer_uid(py::handle peer, py::handle local) {
    PeerLookup* lookup;
    {
        std::lock_guard<std::mutex> lock(opened_mutex);
        lookup = opened.get();
    }
    if (lookup == nullptr) raise_lookup_error(EBADF, "the kernel's socket diagnostics are not open");
    return lookup->uid_of(peer, local);
}

// ---------------------------------------------------------------- the far end of the client's connection

// The first wait between two looks at a connection whose far end the kernel
// does not show yet, and the longest.
constexpr double kFirstLookGap = 0.001;
constexpr double kLastLookGap = 0.05;

// The interpreter's OSError for `err` (its subclass: TimeoutError,
// ConnectionResetError, ...) with the text `message`.
[[noreturn]] void raise_os(int err, const std::string& message) {
    py::object error = py::handle(PyExc_OSError)(err, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// An end of a connection as the system gives it; false for anything but an
// IP end.
bool end_of(const sockaddr_storage& address, SocketEnd& end) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.addr = ip_address(false, reinterpret_cast<const unsigned char*>(&v4.sin_addr));
        end.port = ntohs(v4.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        end.addr = ip_address(true, reinterpret_cast<const unsigned char*>(&v6.sin6_addr));
        end.port = ntohs(v6.sin6_port);
        end.scope = v6.sin6_scope_id;
        return true;
    }
    return false;
}

// Whether this side of the connection `fd` is still established (and so
// its far end still open). Touches no interpreter object.
bool still_established(int fd) {
#if defined(__linux__)
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED;
#else
    (void)fd;
    return false;
#endif
}

// Who owns the far end of the connection that this process made on the
// socket `sock`, to the gateway on `port` (or, with `service`, to the solver
// service at that address): the socket whose own end is the connection's far
// end and whose other end is this one's, which is the server's socket of this
// very connection (a listener swapped meanwhile has other sockets). None when
// it is this account's (or root's, with `allow_root`); the refusal naming the
// account when it is another's. Until the server's side has taken the
// connection (a full queue keeps it back) the kernel does not show that
// socket: it is asked again for up to `wait` seconds, then TimeoutError; a
// far end that closes meanwhile gives ConnectionResetError. For the gateway,
// OSError where the diagnostics are not available; for a solver service the
// socket tables are read instead, and where neither shows an owner the
// answer is a refusal that says so. A solver service is another machine's
// when its address is none of this machine's and the kernel has no socket of
// the connection's far end here: there is no local account to judge, and
// the answer is None.
py::object connection_owner_conflict(py::object sock, py::object port_arg, py::object wait_arg,
                                     py::object allow_root_arg, py::object service_arg) {
    py::int_ port = int_param(port_arg, "port");
    require_real(wait_arg, "wait");
    require_bool(allow_root_arg, "allow_root");
    require_str(service_arg, "service", true);
    const double wait = py::cast<double>(py::float_(wait_arg));
    const bool allow_root = allow_root_arg.ptr() == Py_True;
    const bool to_service = !service_arg.is_none();
    const std::string service = to_service ? utf8(service_arg) : std::string();
    const std::string peer = to_service ? "the solver service at " + service : std::string("the gateway");
    const std::string whose = allow_root ? "this account's or root's" : "this account's";
    const int fd = py::cast<int>(sock.attr("fileno")());
    sockaddr_storage far{}, near{};
    socklen_t far_len = sizeof far, near_len = sizeof near;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &near_len) != 0)
        raise_os(errno, "the connection to " + peer + " has no two ends: " + std::strerror(errno));
    SocketEnd far_end, near_end;
    if (!end_of(far, far_end) || !end_of(near, near_end))
        throw py::value_error("the connection to " + peer + " is not a TCP connection over IP");
    const bool remote = to_service && !is_local_address(far_end.addr);
    // Where the socket diagnostics are not available, a solver service's
    // connection is looked up in the socket tables instead (Linux); the
    // client's connection to the gateway has a fallback of its own.
    PeerLookup* lookup = nullptr;
    try {
        open_peer_lookup();
        std::lock_guard<std::mutex> lock(opened_mutex);
        lookup = opened.get();
    } catch (py::error_already_set& e) {
        if (!to_service || !e.matches(PyExc_OSError)) throw;
        // Another machine's service: none of this machine's sockets to judge.
        if (remote) return py::none();
    }
    const long long me = py::cast<long long>(py::int_(own_uid()));
    py::object sleep = py::module_::import("time").attr("sleep");
    const double deadline = monotonic() + wait;
    double gap = kFirstLookGap;
    for (;;) {
        Answer answer;
        bool open;
        if (lookup != nullptr) {
            py::gil_scoped_release release;
            answer = lookup->ask(far_end, near_end);
            open = still_established(fd);
        } else {
            const std::optional<long long> uid = table_peer_uid(far_end, near_end);
            open = still_established(fd);
            // Nothing shows whose the far end is (no Linux): the service is
            // refused rather than sent the case unchecked.
            if (!uid)
                return py::str("The solver service at " + service + " cannot be shown to be served by " +
                               (allow_root ? "this account or root" : "this account") +
                               ": this system shows no owner of a connection's far end (neither the kernel's socket "
                               "diagnostics nor its socket tables). Nothing was sent to it. Run the solver from its "
                               "image, or serve it from another machine.");
            answer = *uid < 0 ? Answer{Answer::NotFound} : Answer{Answer::Found, *uid};
        }
        if (answer.kind == Answer::Failed) raise_lookup_error(answer.err, "the kernel's socket diagnostics failed");
        if (answer.kind == Answer::Found) {
            if (answer.uid == me || (allow_root && answer.uid == 0)) return py::none();
            if (to_service) return py::str(service_uid_message(service, answer.uid, allow_root));
            return py::str(other_uid_message(text_of(port), answer.uid));
        }
        if (remote) return py::none();
        if (!open)
            raise_os(ECONNRESET, peer + "'s end closed the connection before it could be shown to be " + whose);
        const double left = deadline - monotonic();
        if (left <= 0)
            raise_os(ETIMEDOUT, peer + "'s end of the connection was not shown to be " + whose + " within " +
                                    utf8(py::str("{:g}").format(py::float_(wait))) + " s");
        sleep(std::min(gap, left));
        gap = std::min(gap * 2, kLastLookGap);
    }
}

}  // namespace

void bind_peer_lookup(py::module_& m) {
    m.def("_open_peer_lookup", &open_peer_lookup,
          "Opens the kernel's socket diagnostics (Linux) for _peer_uid: one socket, kept until the process ends; "
          "a second call keeps the first. OSError where that query is not available or does not name the owner "
          "of a connection.");
    m.def("_peer_uid", &peer_uid, py::arg("peer"), py::arg("local"),
          "The user id that owns the socket whose own end is `peer` and whose other end is `local` (socket "
          "addresses as the socket module gives them), from the kernel's socket diagnostics; None where no such "
          "connection is found on this machine (another machine's end, or gone). OSError when the query fails or "
          "_open_peer_lookup has not opened it.");
    m.def("_connection_owner_conflict", &connection_owner_conflict, py::arg("sock"), py::arg("port"), py::kw_only(),
          py::arg("wait"), py::arg("allow_root") = false, py::arg("service") = py::none(),
          "Whether the far end of the connection that this process made on the socket `sock`, to the gateway on "
          "`port`, is this account's: None when the kernel's socket diagnostics show the server's socket of this "
          "very connection to be this account's (or root's, with `allow_root`), the refusal naming the account that "
          "owns it otherwise. With `service` (the address of a solver service, which the refusal names) the "
          "connection is one to that service, one to another machine is not judged (None), and where the "
          "diagnostics are not available the kernel's socket tables are read instead (where neither is, the answer "
          "is a refusal that says so). The kernel is asked "
          "again for up to `wait` seconds while the server's side has not taken the connection (TimeoutError after "
          "that; ConnectionResetError when the far end closes meanwhile). For the gateway, OSError where the "
          "diagnostics are not available.");
}

}  // namespace torvel::gateway_control
