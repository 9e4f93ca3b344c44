// Gateway control: shared declarations of the gateway_control module.
#pragma once

#include <torvel/common.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// An IP address as 16 bytes, an IPv4 address in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d): an IPv4 socket and an IPv6 socket bound to the mapped
// form of the same address compare alike, while the two wildcards (0.0.0.0,
// mapped, and ::) stay apart.
using IpAddress = std::array<unsigned char, 16>;

// The address of `raw` (4 bytes for IPv4, else 16) as an IpAddress.
IpAddress ip_address(bool v6, const unsigned char* raw);

// A literal IPv4 or IPv6 address as text (no brackets, no zone); nothing for
// anything else.
std::optional<IpAddress> parse_ip(const std::string& text);

// The address the probes connect to on `port`: the probe address, a host
// name resolved as the probe's connection resolves it (its first address);
// nothing when it cannot be resolved.
std::optional<IpAddress> probe_ip(py::handle port);

// Where a listening socket bound to `bound` stands for a connection to
// `probe`: on that very address, on the wildcard address of its family
// (0.0.0.0 for IPv4, :: for IPv6), or elsewhere. Only the first two take the
// probe's connection; the process of a socket elsewhere is never taken for
// the one that answered it.
enum class Reach { Exact, Wildcard, Elsewhere };
Reach reach(const IpAddress& probe, const IpAddress& bound);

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
// of it, the answer whole within the time-out (`timeout` seconds), so that a program that
// streams or trickles its answer cannot hold the caller. The status code,
// the body and the WWW-Authenticate header ("" when there is none); nothing
// when the body is larger than that. An answer that does not come whole in
// time fails with one of httpx's time-outs (its read time-out when the
// deadline cut the exchange); a refused connection fails with httpx's
// connect error.
struct SmallAnswer {
    long long status = 0;
    py::bytes body;
    std::string challenge;
};
std::optional<SmallAnswer> http_get_small(const std::string& url, size_t max_bytes, double timeout = kHttpTimeout);

// Runs `body` under a guard that swallows every error of the ordinary error
// class (interrupts and exits pass). Returns false when it swallowed one.
bool guarded(const std::function<void()>& body);

// The process that listens on `port` (decimal text) where the probe connects
// (on the probe address itself, else on the wildcard address of its family),
// as the host tool names it (lsof; netstat on Windows), or -1 when it cannot
// be found. Listeners of the port on any other address are passed over.
py::object listener_pid(const std::string& port);

// A process id that `value` names: a positive int; nothing for -1, for
// anything out of range and for anything that is not an int.
std::optional<long long> pid_value(py::handle value);

// The calling process's user id, or None where the system has none.
py::object own_uid();

// What answers GET /health on `port`. Only an answer with status 200 whose
// body is a JSON object holding `status` (text) and `owner` (an object that
// names the account by `uid` or `home`, each field of the type the gateway
// writes) is the gateway's, and carries its owner record. The gateway's fixed
// refusal of a caller of another account (status 401, its body word for
// word, a Bearer challenge) is another account's gateway. Any other answer
// is another program's. Silent: the port takes connections but no whole
// answer comes within the time-out; a busy or hung gateway looks like that,
// and so may another program, so the answer tells neither. Nothing answers
// when the connection is refused. `pid` is the process id that a 200 answer
// whose body is a JSON object names as its `pid`, whoever gave it. The answer
// must come whole within `timeout` seconds.
struct HealthAnswer {
    enum Kind { Gateway, OtherAccount, OtherProgram, Silent, Nothing } kind = OtherProgram;
    py::dict owner;
    std::optional<long long> pid;
};
HealthAnswer gateway_health(py::handle port, double timeout = kHttpTimeout);

// The refusal for a port that another program than the gateway holds.
std::string other_program_message(const std::string& port);

// The refusal for a port that another account's gateway holds.
std::string other_account_message(const std::string& port);

// The refusal for a port that gives no whole answer on /health in time.
std::string silent_message(const std::string& port);

// The refusal for a port whose gateway is owned by the account `their_uid`
// (named by its account name where the system knows it), not this one.
std::string other_uid_message(const std::string& port, long long their_uid);

// The refusal of a local solver service at `service` (its address) whose
// listening end is owned by the account `their_uid`: not this one (nor root,
// where `allow_root` lets root's pass).
std::string service_uid_message(const std::string& service, long long their_uid, bool allow_root);

// The refusal for `port` where the kernel's socket tables show the listening
// socket that takes the probe's connection to be another account's: the
// message naming that account; nothing where it is this account's, where no
// socket listens there, or where the tables cannot be read (Linux only).
std::optional<std::string> table_refusal(long long port);

// ---------------------------------------------------------------- the account's own gateway

// How long the owner check waits for this account's own gateway to answer
// on /health, at most: the module's _OWN_GATEWAY_WAIT_S (30 s), read at each
// call.
double own_gateway_wait();

// True when the argument vector (the interpreter first) runs the gateway
// module as the start writes it: "-m" and the module as the interpreter's
// first two arguments.
bool runs_gateway(const std::vector<std::string>& args);

// The fields of `data` that NUL bytes end or separate (a process's argument
// vector or environment as /proc shows them).
std::vector<std::string> nul_separated(const std::string& data);

// Reads a whole file; false with errno in `err` when it cannot be read.
// Touches no interpreter object.
bool read_file(const std::string& path, std::string& out, int& err);

// The inode of the listening socket of this account on `port` that takes
// the probe's connection, as the kernel's socket tables show it (Linux only;
// nothing where they cannot be read, or where that socket is another
// account's).
std::optional<unsigned long long> own_listener_inode(long long port);

// The process that listens on `port` where the probe connects, when the
// system shows it to be this account's own gateway: the listening socket is
// this account's (the kernel's socket tables), and the process of this
// account that holds it (found by the socket's inode among the account's own
// processes in /proc) was started as the gateway module and has this
// TORVEL_HOME (its environment, read as the gateway reads it). Nothing where
// that cannot be shown (Linux only).
std::optional<long long> own_gateway_pid(py::handle port);

// Asks /health on `port` again until it gives a whole answer or `deadline`
// (time.monotonic()) has passed; what it gave last (Silent when nothing came
// in time). Each request is bounded by what is left of the wait.
HealthAnswer wait_for_answer(py::handle port, double deadline);

// The time.monotonic() clock.
double monotonic();

// The refusal for this account's own gateway on `port` that gave no whole
// answer on /health for `seconds` (the time measured, as the text rounds it).
std::string own_silent_message(const std::string& port, double seconds);

// ---------------------------------------------------------------- the gateway log and its folders

// Rotates the log `live` (an entry's name) in the open folder `dir` as
// rotate_log_file does, every step on that descriptor: by `max_bytes`, with
// at most `keep` backups; without them, by the start's defaults (20 MiB,
// every backup kept). Touches no interpreter object.
void rotate_log_at(int dir, const std::string& live, long long max_bytes, std::optional<long long> keep);
void rotate_log_at(int dir, const std::string& live);

// The names of the backups of the log `live` in the open folder `dir` that
// the start's rotation would move, backup 1 first; none when it would not
// rotate the log. Touches no interpreter object.
std::vector<std::string> backups_rotated(int dir, const std::string& live);

// What keeps a folder from being the account's alone, and the ACL entries
// that do (Acl). Touches no interpreter object.
enum class FolderFault { None, Owner, OthersWrite, GroupWrite, Acl };
struct AclGrant {
    bool group = false;  // a named group's entry, else a named user's
    unsigned long id = 0;
    unsigned perm = 0;
};
// A verdict with `err` set has no fault: its caller treats it as the error.
struct FolderVerdict {
    FolderFault fault = FolderFault::None;
    std::vector<AclGrant> grants;
    int err = 0;  // its ACL could not be read (the errno): nothing is judged
    explicit operator bool() const { return fault != FolderFault::None; }
};

// Who may write to the folder or file `fd` (its stat `st`) besides its owner:
// why that is someone else than the account, its private group and root,
// else None (never Owner). A POSIX access ACL counts as it acts: an entry
// lets write what its bits and the mask both allow.
FolderVerdict write_verdict(int fd, const struct stat& st);

// Who may read the file `fd` (its stat `st`) besides its owner: its group
// (the group bit, or with an ACL its group entry as the mask leaves it, the
// account's private group too), others, and the ACL entries of other users
// and of named groups that let read. With `err` set (its ACL could not be
// read), nothing is judged. Touches no interpreter object.
struct ReadVerdict {
    bool group = false;
    bool others = false;
    std::vector<AclGrant> grants;
    int err = 0;
    explicit operator bool() const { return group || others || !grants.empty(); }
};
ReadVerdict read_verdict(int fd, const struct stat& st);

// "user:65534:rwx, group:50:rwx" and "u:65534,g:50" of ACL entries.
std::pair<std::string, std::string> grants_text(const std::vector<AclGrant>& grants);

// The mend of ACL entries that let others write to `quoted` (a path as a
// shell word): remove them with setfacl, or mask them with chmod g-w (which
// needs no setfacl), each command followed by `as_owner` (" as root", or "").
std::string acl_mend(const std::vector<AclGrant>& grants, const std::string& quoted, const std::string& as_owner);

// The home folder and its log folder, open as `fd` (its stat `st`): they must
// be the account's (the effective user id) and writable by no one else: no
// write bit for others, and one for its group only where that group is the
// account's own private group (its primary group, which no other account has
// as its primary group and whose entry lists no member but the account); no
// entry of a POSIX access ACL that lets another user, or a group other than
// that one, write (an entry's bits as the ACL's mask leaves them).
FolderVerdict judge_folder(int fd, const struct stat& st);

// A folder on the way to the home folder: root's or the account's, and
// writable by no one else as above unless it is sticky.
FolderVerdict judge_way_folder(int fd, const struct stat& st);

// How a refusal of a folder (and of the way to it) is worded for the one who
// asked: the head it begins with, the whole prefix up to and including ": "
// ("Cannot start the gateway in the folder <home>: "), and the setting that
// chooses another such folder, which its mend names ("TORVEL_HOME").
struct RefusalWording {
    std::string head;
    std::string setting;
};

// The start's wording for its home folder, or another folder in it, `folder`:
// "Cannot start the gateway in the folder <folder>: ", TORVEL_HOME.
RefusalWording home_wording(const std::string& folder);

// The end of a mend that offers another such folder, as `wording` names its
// setting: ", or use another TORVEL_HOME."
std::string or_another(const RefusalWording& wording);

// Why `folder` (its path and stat) is refused for `verdict` (not None), and
// how to mend it: the whole text of the answer, worded by `wording`. A
// folder on the way (`on_way`) is named as on the way to it. Commands of
// the mend quote the path where a shell needs it.
std::string folder_refusal_text(const RefusalWording& wording, const std::string& folder, const struct stat& st,
                                const FolderVerdict& verdict, bool on_way);

// The same for a symbolic link on the way that is neither root's nor the
// account's (its lstat).
std::string link_refusal_text(const RefusalWording& wording, const std::string& link, const struct stat& st);

// `text` as one word of a POSIX shell: as it is when it needs no quotes,
// else in single quotes.
std::string shell_quoted(const std::string& text);

// What a look at folders or entries came to: the whole answer when one is
// unfit; else a system error of the look (its errno and path), or neither.
struct EntryJudgment {
    std::string refusal;
    int err = 0;
    std::string err_path;
    bool fails() const { return !refusal.empty() || err != 0; }
};

// The home folder `home` (the configured path, absolute: `absolute`) opened
// to be searched, once every folder and link on the way to it from the root
// and the folder itself are judged: a link on the way must be root's or the
// account's, and the path it names is walked the same way. Folders that are
// missing are made (mode 0700), and judged like the others; an entry that
// appears at such a name meanwhile is judged, never taken over (without
// `make_missing`, a missing folder is an error). `refusal`
// holds the whole answer when something is unfit; `err` and `err_path` a
// system error of the walk (a file on the way, too many links, no right to
// search a folder). A refusal is worded by `wording`. With `as_way`, the
// folder reached is judged as a folder on the way is (root's, or sticky, will
// do): the folder that holds a file to be opened in it. Touches no
// interpreter object.
struct HomeWay : EntryJudgment {
    int fd = -1;  // -1 when it fails
};
HomeWay open_home_way(const std::string& home, const std::string& absolute, bool make_missing,
                      const RefusalWording& wording, bool as_way = false);

// The target of the symbolic link `name` in the open folder `dir`; "" with
// the errno in `err` when it cannot be read. Touches no interpreter object.
std::string read_link_at(int dir, const std::string& name, int& err);

// ---------------------------------------------------------------- what the home holds

// Judges the entries of the home folder that the system reads or writes,
// each one that is there: the signing secret, the user registry, the mirror map, the user settings, the version marker, and the
// work folder `work` when it is the work root (`with_work`). Each must be
// root's or the account's, a regular file (the work folder a folder), and
// writable by no one else as judge_folder judges a folder (the account's
// private group may write); the signing secret readable by no one else
// either. (The gateway token is left to its reader, gateway_token, whose
// rule is stricter.) A symbolic link must be root's or the account's, and
// the whole way to what it names is walked and judged as the way to the
// home folder is (open_home_way), a folder it reaches judged as the home
// itself; what it leads to is then judged as the entry. `home` is open, with
// its path and its path from the root. Touches no interpreter object.
EntryJudgment judge_home_entries(int home, const std::string& home_path, const std::string& home_absolute,
                                 bool with_work);

// Judges every entry of the open log folder `dir` (its path, and its path
// from the root) as above: root's or the account's, and a file or folder
// writable by no one else; what it is (or leads to) is left to the open of
// the file that the system writes there. Touches no interpreter object.
EntryJudgment judge_log_entries(int dir, const std::string& dir_path, const std::string& dir_absolute,
                                const RefusalWording& wording);

// The wording for the `what` ("work", "log") folder `folder` beside the
// home, which the setting `setting` chooses: "Cannot start the gateway with
// the work folder <folder> (TORVEL_WORK_ROOT): ".
RefusalWording side_wording(const std::string& what, const std::string& folder, const std::string& setting);

// Walks the folder `path` (from the root: `absolute`) as the home folder is
// walked and judged, making what is missing for the account alone when
// `make_missing` (else a missing folder is the error ENOENT); with
// `entries`, judges its entries as the log folder's. A refusal is worded
// by `wording`. Touches no interpreter object.
EntryJudgment judge_side_folder(const std::string& path, const std::string& absolute, const RefusalWording& wording,
                                bool entries, bool make_missing);

// The name of the group `gid`, else the gid as text.
std::string group_text(gid_t gid);

// A folder's mode bits as four octal digits ("0755").
std::string mode_text(mode_t mode);

// The folder at `path` opened to be looked in (and renamed in) only: for
// searching alone where the system can open a folder for that. -1 with errno
// set when it cannot be opened. Touches no interpreter object.
int open_folder_to_search(const std::string& path);

// The folder `name` of the open folder `dir` opened the same way, never
// through a link: -1 with errno set when it cannot be (ELOOP or ENOTDIR
// where a link or something else than a folder is there). Touches no
// interpreter object.
int open_folder_at(int dir, const std::string& name);

// Makes the folder `name` in the open folder `dir` for the account alone:
// mode 0700 whatever the umask. 0, or the errno (EEXIST when something is
// there already, which is left as it is). Touches no interpreter object.
int make_private_folder_at(int dir, const char* name);

// How many times an entry that keeps changing (made, removed, swapped
// between a look and an open) is looked at again before it is given up.
inline constexpr int kEntryAttempts = 8;

// A descriptor closed when it goes out of scope, unless it is released.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

// The path `text` from the root: as it is when absolute, else in the
// working folder (os.getcwd()).
std::string from_root(const std::string& text);

// ---------------------------------------------------------------- the peer of a connection

// One end of a connection: its address (IPv4 in its IPv6-mapped form), port
// and the interface index of an IPv6 address's scope (0: none).
struct SocketEnd {
    IpAddress addr{};
    unsigned port = 0;
    unsigned scope = 0;
};

// A socket address as the socket module gives it, (host, port, ...), as raw
// bytes, with the scope of an IPv6 address (host, port, flowinfo, scope);
// nothing when it names no IP end (a zone suffix "%lo" is dropped).
// Anything but such a tuple raises the argument TypeError naming `param`.
std::optional<SocketEnd> socket_end(py::handle value, const char* param);

// The account of the socket whose own end is `peer` and whose other end is
// `local`, from the kernel's socket tables (Linux), where the socket
// diagnostics are not available: -1 when no such connection is listed (not
// yet taken by its server, gone, or another machine's); nothing when the
// tables cannot be read.
std::optional<long long> table_peer_uid(const SocketEnd& peer, const SocketEnd& local);

// A new GatewayControlResult: `status` first, then the given keys in order.
py::dict result(const char* status);

void bind_probe(py::module_& m);
void bind_identity(py::module_& m);
void bind_peer_lookup(py::module_& m);
void bind_rotate(py::module_& m);
void bind_start(py::module_& m);
void bind_stop(py::module_& m);
void bind_containers(py::module_& m);
void bind_run_folders(py::module_& m);

}  // namespace torvel::gateway_control
