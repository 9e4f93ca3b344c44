// Gateway control: shared declarations of the gateway_control module.
#pragma once

#include <torvel/common.hpp>
#include <torvel/home_file.hpp>
#include <torvel/home_folders.hpp>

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

// The judgment of the home's folders and of the way to them, shared with
// the readers of the home's files (torvel/home_folders.hpp).
using torvel::FolderFault;
using torvel::AclGrant;
using torvel::FolderVerdict;
using torvel::write_verdict;
using torvel::ReadVerdict;
using torvel::read_verdict;
using torvel::grants_text;
using torvel::acl_mend;
using torvel::judge_folder;
using torvel::judge_way_folder;
using torvel::RefusalWording;
using torvel::or_another;
using torvel::folder_refusal_text;
using torvel::link_refusal_text;
using torvel::shell_quoted;
using torvel::rewrite_file_mend;
using torvel::free_aside_name;
using torvel::aside_path;
using torvel::push_path_parts;
using torvel::path_from_root;
using torvel::kMaxLinks;
using torvel::home_file_refused;
using torvel::judge_file;
using torvel::unfit_file_text;
using torvel::FileUnfit;
using torvel::FileFault;
using torvel::HomeFileKind;
using torvel::AsideMove;
using torvel::EntryJudgment;
using torvel::HomeWay;
using torvel::open_home_way;
using torvel::read_link_at;
using torvel::group_text;
using torvel::mode_text;
using torvel::open_folder_to_search;
using torvel::open_folder_at;
using torvel::make_private_folder_at;
using torvel::kEntryAttempts;
using torvel::Descriptor;

// The start's wording for its home folder, or another folder in it, `folder`:
// "Cannot start the gateway in the folder <folder>: ", TORVEL_HOME.
inline RefusalWording home_wording(const std::string& folder) {
    return {"Cannot start the gateway in the folder " + folder + ": ", "TORVEL_HOME"};
}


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

// Whether `name` names one entry inside a folder: not empty, not "." or
// "..", without a path separator or a NUL.
bool bare_name(const std::string& name);

// How the refusal of a folder inside a folder of the account's alone is
// worded (open_entry_folder): the wording of the refusal, whose head names
// that folder; what is done only in such a folder ("a run makes its case
// folder"); what another account that owns it could change ("what a run
// writes in it"); who looks at it ("the run") and how to ask again ("Run
// again"). With `move_aside`, a link or a file there is moved aside
// (`mv <f> <f>.moved-aside`), as a link that the account may still want;
// else a link is removed (`rm`) and a file moved away.
struct EntryWording {
    RefusalWording refusal;
    std::string use;
    std::string written;
    std::string actor;
    std::string again;
    bool move_aside = false;
};

// The folder `name` (its path `path`) of the open folder `dir`, which only
// the account may change, opened to be searched, never through a link: made
// for the account alone (0700) when missing and `make_missing`, else -1
// with ENOENT in `out.err`. A folder that is there must be the account's
// alone, as judge_folder judges; a link, anything but a folder, or a folder
// of another account is refused. -1 with the whole answer in `out.refusal`,
// or a system error in `out.err` and `out.err_path`, when it is not fit.
// Touches no interpreter object.
int open_entry_folder(int dir, const std::string& name, const std::string& path, const EntryWording& wording,
                      bool make_missing, EntryJudgment& out);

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

// What `call` answers, or, where a file of the home is refused as it is read
// (the user settings, read when the settings record is first built, before
// the start judges the home), the "error" answer with that refusal, which
// names the file and its mend; with `printed`, that line and the refusal are
// printed too. An error of the system is raised as before.
py::object answering_refused_file(const std::function<py::object()>& call, const char* printed = nullptr);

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
void bind_record_folders(py::module_& m);

}  // namespace torvel::gateway_control
