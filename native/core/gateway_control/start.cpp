// Starting the gateway process, and the start on demand before a run.
//
// The gateway is a detached child that outlives its starter; nothing records
// it. Start, start on demand and stop find it by probing its port. A start
// answers "started" only when what serves the port is its own child: two
// starts at once both create a child, one of them binds, and the other start
// reaps its own and answers "already_running" with the winner's pid. A port
// that takes connections but answers nothing is no place for a new gateway,
// and is said to be held.
#include "gateway_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace torvel::gateway_control {

namespace {

constexpr int kPolls = 30;
constexpr double kPollInterval = 0.5;
constexpr size_t kTailLines = 15;
// A child that lost the port fails to bind within a second or two; one
// still there after the wait is ended (terminate, then kill after the grace).
constexpr double kLoserWait = 10.0;
constexpr double kLoserGrace = 5.0;
constexpr double kLoserPoll = 0.1;

py::object gateway_port() { return attr("_gateway_port")(); }

// The error answer with `message`.
py::dict error_answer(const std::string& message) {
    py::dict out = result("error");
    out["error"] = py::str(message);
    return out;
}

// The refusal of a port that takes connections but answers nothing in time.
py::dict silent_port() {
    py::dict out = result("error");
    out["error"] = py::str(silent_message(port_text(gateway_port())));
    return out;
}

// How a port where detection found nothing answering is held: not at all
// (or not by a process that could be told), by a process that answers
// nothing in time, or by this account's own gateway that gave no answer for
// the whole wait; or, before detection, by a listening socket that the
// socket tables show to be another account's.
enum class Held { No, Silent, OwnSilent, OtherAccount };

// What detection, looked at again where it found nothing answering, tells
// of the port: the probe's result, how the port is held, where this
// account's own gateway has answered after a wait, what is left of that
// wait (the owner check that follows waits no longer than that), and where
// it gave no answer, the seconds that wait took.
struct Settled {
    py::object probe;
    Held held = Held::No;
    std::optional<double> own;
    double waited = 0;
    std::string named;  // the refusal that names the other account (OtherAccount)
};

// Something answered on /health a moment ago: detection once more. When it
// finds nothing answering now, the port is held by a process that answers
// nothing in time.
Settled detect_again() {
    py::object again = attr("_is_gateway_running")();
    return {again, truthy(again) ? Held::No : Held::Silent};
}

// Detection found nothing answering on the port. This account's own gateway
// may still hold it (another account's storm of connections fills its
// queue, or it is paused): it is asked again for up to the owner's wait, and
// reused as soon as it answers, never taken for a free port. Otherwise, when
// the port takes connections all the same (or does not take them in time,
// as a full queue does), one more look at /health tells a holder that
// answers nothing in time (a gateway hung or stopped, or another program)
// from one that has only just begun to answer (the gateway of a start that
// ran beside this one): the first is silent, the second is probed again.
Settled settle_probe(py::object probe) {
    if (truthy(probe)) return {probe};
    py::object port = gateway_port();
    const double began = monotonic();
    if (auto pid = own_gateway_pid(port)) {
        const double deadline = began + own_gateway_wait();
        const HealthAnswer answer = wait_for_answer(port, deadline);
        switch (answer.kind) {
            case HealthAnswer::Silent:
                return {probe, Held::OwnSilent, std::nullopt, monotonic() - began};
            case HealthAnswer::Nothing:  // gone meanwhile: the port is free
                return {probe};
            case HealthAnswer::Gateway: {
                // What answered holds the port now; the gateway waited for
                // may have gone meanwhile (restarted, or replaced), so its pid
                // is looked up again: the account's own gateway as the system
                // shows it, else the listener that the host tool names, else
                // the pid that the answer names, else unknown. The owner
                // check still judges it.
                const double left = std::max(0.0, deadline - monotonic());
                std::optional<long long> now = own_gateway_pid(port);
                if (!now) now = pid_value(listener_pid(port_text(port)));
                if (!now) now = answer.pid;
                return {py::int_(now ? *now : -1), Held::No, left};
            }
            default:
                return detect_again();
        }
    }
    if (!truthy(attr("_gateway_port_takes_connections")())) return {probe};
    switch (gateway_health(port).kind) {
        case HealthAnswer::Silent:
            return {probe, Held::Silent};
        case HealthAnswer::Nothing:
            return {probe};
        default:
            return detect_again();
    }
}

// The listening socket that takes the probe's connection, when the socket
// tables show it to be another account's: named at once, as the client's
// check names it, before any request waits on what may answer nothing.
Settled other_accounts_listener() {
    Settled found;
    if (auto named = table_refusal(py::cast<long long>(py::int_(gateway_port())))) {
        found.held = Held::OtherAccount;
        found.named = *named;
    }
    return found;
}

// What holds the port: another account's listener when the socket tables
// show one, else what detection, looked at again, tells (settle_probe).
Settled settle() {
    Settled found = other_accounts_listener();
    if (found.held != Held::No) return found;
    return settle_probe(attr("_is_gateway_running")());
}

// The refusal of a port held as `found.held` (not No). A silent port whose
// listening socket the system shows to be another account's names that
// account, as the owner check does; so does a port where this account's own
// gateway was waited for, when the socket is another account's by now.
py::dict held_port(const Settled& found) {
    if (found.held == Held::OtherAccount) return error_answer(found.named);
    py::object port = gateway_port();
    if (auto named = table_refusal(py::cast<long long>(py::int_(port)))) return error_answer(*named);
    if (found.held == Held::Silent) return silent_port();
    return error_answer(own_silent_message(port_text(port), found.waited));
}

// The owner check of the gateway on the port. After a wait for this
// account's own gateway (`own`: what is left of it), which has just answered
// as the gateway, only who holds the port now is in question: where the
// socket tables show the listening socket to be this account's, that
// settles it (a second look at /health, under the load that made the
// gateway slow, could fail for no fault of its); elsewhere the whole check
// runs, its first request given its usual time.
py::object owner_conflict_after(const std::optional<double>& own) {
    py::object port = gateway_port();
    if (!own) return attr("_gateway_owner_conflict")(port);
    if (own_listener_inode(py::cast<long long>(py::int_(port)))) return py::none();
    return attr("_gateway_owner_conflict")(port, py::arg("wait") = std::max(*own, kHttpTimeout));
}

// What to answer when something already answers on the port: another
// account's gateway is refused, anything else is reused. `own`: this
// account's own gateway has answered after a wait, with this much of the
// wait left.
py::dict answer_for_running(py::handle probe, const std::optional<double>& own = std::nullopt) {
    py::object conflict = owner_conflict_after(own);
    if (truthy(conflict)) {
        py::dict out = result("error");
        out["error"] = conflict;
        return out;
    }
    py::dict out = result("already_running");
    out["port"] = gateway_port();
    out["pid"] = probe;
    return out;
}

// The start's paths as the system calls take them: the home folder, its log
// folder and the log; and the log as the answers name it.
struct StartPaths {
    std::string home;
    std::string home_absolute;
    std::string logs;
    std::string log;
    std::string log_text;
};

constexpr const char* kLogsName = "logs";
constexpr const char* kLogName = "gateway.log";

// A symbolic link of the home folder or of its log folder is followed only
// when it is the account's or root's, by the one rule that judges the
// entries of the home and the log folder (judge_home_entries,
// judge_log_entries); the folder that holds it is judged, as the account's
// alone, where it is opened, and the way to where it leads as it is walked.
// Why the link `base` in the open folder `dir` is unfit, as "a symbolic link
// ..."; nothing when it is no symbolic link or a fit one. Touches no
// interpreter object.
std::optional<std::string> unfit_link_at(int dir, const std::string& base) {
    struct stat link {};
    if (::fstatat(dir, base.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return std::nullopt;
    const uid_t own = ::geteuid();
    if (link.st_uid == own || link.st_uid == 0) return std::nullopt;
    return "a symbolic link owned by uid " + std::to_string(link.st_uid) + ", not by this account (uid " +
           std::to_string(own) + ")";
}

// Why the folder `folder` (its descriptor, -1 when it could not be opened,
// and its stat) is no place for the start, as the whole answer; nothing when
// it is the account's alone, and nothing also when it cannot be looked at
// (the errno in `err`).
std::optional<std::string> unfit_folder(int fd, const struct stat& st, const std::string& folder, int& err) {
    const FolderVerdict verdict = judge_folder(fd, st);
    err = verdict.err;
    if (!verdict) return std::nullopt;
    return folder_refusal_text(home_wording(folder), folder, st, verdict, false);
}

// The same for the open folder `fd`.
std::optional<std::string> unfit_folder(int fd, const std::string& folder, int& err) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = errno;
        return std::nullopt;
    }
    return unfit_folder(fd, st, folder, err);
}

// The same for the folder `name` in `dir` that this account may not open
// (EACCES): its status still tells whether it is another account's, or
// open to others.
std::optional<std::string> unfit_unopened(int dir, const char* name, const std::string& folder) {
    struct stat st {};
    if (::fstatat(dir, name, &st, 0) != 0) return std::nullopt;
    int err = 0;
    return unfit_folder(-1, st, folder, err);
}

// The log folder opened in the open home folder `home`, once it is judged
// through its descriptor: through a symbolic link only when that link is fit
// to follow (above). -1 with the whole answer in `refusal` when the log
// folder is not the account's alone, or is a link unfit to follow; -1 with
// the errno in `err` when it cannot be opened (or is not there). Touches no
// interpreter object.
int open_log_folder(int home, const StartPaths& paths, std::string& refusal, int& err) {
    err = 0;
    Descriptor logs;
    logs.fd = ::openat(home, kLogsName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (logs.fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        if (auto why = unfit_link_at(home, kLogsName)) {
            refusal = "Cannot append to the gateway log " + paths.log_text + ": its folder " + paths.logs + " is " +
                      *why + ", so it is not followed";
            return -1;
        }
        struct stat st {};
        if (::fstatat(home, kLogsName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            // Followed by hand: the way to where it leads is judged as the
            // home folder's is, and so is the folder it reaches.
            HomeWay way =
                open_home_way(paths.logs, paths.home_absolute + "/" + kLogsName, false, home_wording(paths.logs));
            if (!way.refusal.empty()) {
                refusal = way.refusal;
                return -1;
            }
            if (way.err) {
                err = way.err;
                return -1;
            }
            logs.fd = way.fd;
        } else {
            errno = ENOTDIR;
        }
    }
    if (logs.fd < 0) {
        err = errno;
        if (err == EACCES)
            if (auto why = unfit_unopened(home, kLogsName, paths.logs)) refusal = *why;
        return -1;
    }
    if (auto why = unfit_folder(logs.fd, paths.logs, err)) refusal = *why;
    if (!refusal.empty() || err) return -1;
    return logs.release();
}

// The home folder of the start, judged with the whole way to it (made when
// it is missing), and its log folder and the files in it judged when it is
// there: before the start makes, moves or starts anything else. A log folder
// that cannot be opened is left to the open of the log, which words why. The
// home folder's descriptor, or -1 with the whole answer in `refusal`; a
// system error of the walk or of the look at the files is raised as the
// interpreter's OSError naming the path. `logs_judged`: the log folder was
// there, and its files were judged.
int judge_start_folders(const StartPaths& paths, std::string& refusal, bool& logs_judged) {
    logs_judged = false;
    HomeWay way;
    {
        py::gil_scoped_release release;
        way = open_home_way(paths.home, paths.home_absolute, true, home_wording(paths.home));
        if (way.fd >= 0) {
            int err = 0;
            Descriptor logs(open_log_folder(way.fd, paths, way.refusal, err));
            if (logs.fd >= 0) {
                static_cast<EntryJudgment&>(way) = judge_log_entries(
                    logs.fd, paths.logs, paths.home_absolute + "/" + kLogsName, home_wording(paths.home));
                logs_judged = true;
            }
            if (way.fails()) {
                ::close(way.fd);
                way.fd = -1;
            }
        }
    }
    if (way.err) raise_os_error(way.err, way.err_path);
    refusal = way.refusal;
    return way.fd;
}

// The refusal of `judged`, else nothing; its system error is raised as the
// interpreter's OSError naming the path.
std::optional<std::string> refusal_of(const EntryJudgment& judged) {
    if (judged.err) raise_os_error(judged.err, judged.err_path);
    if (!judged.refusal.empty()) return judged.refusal;
    return std::nullopt;
}

// A folder beside the home that the gateway writes in: the work root, the
// log folder that the settings name when it is not the home's, or the
// products folder.
struct SideFolder {
    std::string path;
    std::string absolute;
    RefusalWording wording;
    bool entries;             // its files are judged as the log folder's
    bool made_later = false;  // when missing, made later by others, not by the start
};

// Where the path `absolute` (from the root), followed as the system follows
// it (each ".." back to the folder the way came from, links read on the
// way), goes back up ("..") from a folder that is not there: that folder,
// with what the path names in it before the "..", as a path without links.
// The walk makes a missing folder only where the rest of the way goes down
// from it, so such a way can be neither judged nor made. Nothing where each
// folder that a ".." goes back up from is there, or where the path cannot be
// followed for another reason (the walk tells why). Touches no interpreter
// object.
std::optional<std::string> missing_before_climb(const std::string& absolute) {
    std::deque<std::string> pending;
    push_path_parts(pending, absolute);
    std::string at;  // the folder reached, without links ("" for the root)
    for (int links = 0; !pending.empty();) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            at = at.substr(0, at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
            continue;
        }
        const std::string path = at + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::nullopt;
            const auto climb = std::find(pending.begin(), pending.end(), "..");
            if (climb == pending.end()) return std::nullopt;
            std::string missing = path;
            for (auto part = pending.begin(); part != climb; ++part)
                if (*part != ".") missing += "/" + *part;
            return missing;
        }
        if (S_ISLNK(st.st_mode)) {
            int err = 0;
            const std::string target = read_link_at(AT_FDCWD, path, err);
            if (err || target.empty() || ++links > kMaxLinks) return std::nullopt;
            if (target.front() == '/') at.clear();
            push_path_parts(pending, target);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        at = path;
    }
    return std::nullopt;
}

// The refusal of a folder whose path goes back up ("..") from the folder
// `missing`, which is not there, worded by `wording`.
std::string climb_refusal(const RefusalWording& wording, const std::string& missing) {
    return wording.head + "the folder " + missing + ", which \"..\" in its path goes back up from, is missing, so " +
           "the way to it cannot be walked. Make that folder first with `mkdir -p " + shell_quoted(missing) + "`" +
           or_another(wording);
}

// What the home folder `home` (open, judged) holds, and the folders beside
// it that the gateway writes in: the entries of the home that the system
// reads or writes, the log folder that the settings name when it is another
// one, and the work root (the home's
// `work`, or the folder that the settings name), walked and judged as the
// home is. Nothing is made here: the folders beside the home that are
// missing (or missing on their way) are left in `missing`, to be made once
// nothing else refuses the start. The whole answer when something is unfit,
// else nothing; a system error of the look is raised as the interpreter's
// OSError naming the path.
std::optional<std::string> judge_start_entries(int home, const StartPaths& paths, std::vector<SideFolder>& missing) {
    // The settings' folders; their defaults lie in the home folder that the
    // settings were read with.
    py::object config = attr("gateway_config")();
    py::object config_home = make_path(import_attr("torvel_platform.core.gateway_config", "TORVEL_HOME"));
    const std::string log_dir = fspath(config.attr("log_dir")), work_root = fspath(config.attr("work_root"));
    const std::string products = fspath(config.attr("products_dir"));
    const bool home_logs = log_dir == fspath(path_join(config_home, kLogsName));
    const bool home_work = work_root == fspath(path_join(config_home, "work"));
    std::vector<SideFolder> sides;
    if (!home_logs)
        sides.push_back({log_dir, path_from_root(log_dir), side_wording("log", log_dir, "TORVEL_LOG_DIR"), true});
    if (home_work) {
        const std::string work = fspath(path_join(make_path(attr("TORVEL_HOME")), "work"));
        sides.push_back({work, paths.home_absolute + "/work", side_wording("work", work, "TORVEL_HOME"), false});
    } else {
        sides.push_back({work_root, path_from_root(work_root), side_wording("work", work_root, "TORVEL_WORK_ROOT"), false});
    }
    // The products folder, when it is there: the gateway writes each run's
    // product and record folders in it. One that is missing is made by the
    // facade and the runs, walked and judged as they make it.
    sides.push_back({products, path_from_root(products), side_wording("products", products, "TORVEL_PRODUCTS_DIR"), false,
                     true});

    EntryJudgment judged;
    {
        py::gil_scoped_release release;
        judged = judge_home_entries(home, paths.home, paths.home_absolute, home_work);
        for (const SideFolder& side : sides) {
            if (judged.fails()) break;
            if (!side.made_later) {
                if (auto gone = missing_before_climb(side.absolute)) {
                    judged.refusal = climb_refusal(side.wording, *gone);
                    break;
                }
            }
            judged = judge_side_folder(side.path, side.absolute, side.wording, side.entries, false);
            if (judged.refusal.empty() && judged.err == ENOENT) {
                judged = {};
                if (!side.made_later) missing.push_back(side);
            }
        }
    }
    return refusal_of(judged);
}

// Makes the folders beside the home that were missing, and what is missing
// on their way, for the account alone, judging them as they are walked (an
// entry that appeared meanwhile is judged, never taken over). The whole
// answer when one is unfit, else nothing; a system error of the walk is
// raised as the interpreter's OSError naming the path.
std::optional<std::string> make_side_folders(const std::vector<SideFolder>& missing) {
    EntryJudgment judged;
    {
        py::gil_scoped_release release;
        for (const SideFolder& side : missing) {
            judged = judge_side_folder(side.path, side.absolute, side.wording, side.entries, true);
            if (judged.fails()) break;
        }
    }
    return refusal_of(judged);
}

// Makes the log folder in the open home folder `home` when it is missing,
// for the account alone whatever the umask; 0, or the errno. Touches no
// interpreter object.
int make_log_folder(int home) {
    const int err = make_private_folder_at(home, kLogsName);
    return err == EEXIST ? 0 : err;
}

// The gateway log opened for appending, or why it cannot be: it is opened
// without blocking (a FIFO would block for ever) and must be a regular file;
// then it blocks again, as the child expects of its output. A symbolic link
// is written through when it leads to a regular file (a log kept on another
// disk) and is fit to follow (the account's or root's, as every link of the
// log folder), judged in the folder that is opened; it is opened without
// O_CREAT, so that nothing is ever created through a dangling link, and only
// once its target is known to be a regular file. A link to nothing is
// refused saying so; any other link is refused as a link.
struct LogFile {
    int fd = -1;
    std::string problem;
};

// Why a log link is not followed when its way or what it leads to is not
// the account's alone.
constexpr const char* kUnfitTarget =
    "a symbolic link that does not lead, by a way of this account's alone, to a regular file of this account's "
    "that no one else may write to";

// Opens for appending the regular file that the link `base` in the open log
// folder `dir` (its path from the root: `dir_absolute`) leads to. The way to
// it is walked and judged as the home folder's is, each link on it the
// account's or root's, and the file is opened in the folder so judged
// without following a link, then judged itself: a regular file of the
// account's (or root's) that no one else may write to. So nothing that
// another account puts at the link's target after the start judged the log
// (a link to a file of the owner's, a file of its own) is written to. -1
// with `unfit` set when it is not such a file; -1 with errno set when it
// cannot be opened, and -1 with neither where it leads to nothing or to no
// regular file, with `missing` set to the path it leads to where nothing is
// there. Touches no interpreter object.
int open_through_link(int dir, const std::string& dir_absolute, const std::string& base,
                      std::optional<std::string>& unfit, std::optional<std::string>& missing) {
    const uid_t me = ::geteuid();
    auto refuse = [&]() {
        unfit = kUnfitTarget;
        errno = 0;
        return -1;
    };
    Descriptor holder;  // the judged folder that holds `name`, once a link has been followed
    int at = dir;
    std::string at_path = dir_absolute, name = base;
    for (int links = 0;; ++links) {
        struct stat st {};
        // A link to nothing, or to no regular file, is refused as a link.
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && links > 0) missing = (at_path == "/" ? "" : at_path) + "/" + name;
            errno = 0;
            return -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode)) break;
            errno = 0;
            return -1;
        }
        if (links >= kMaxLinks || (st.st_uid != me && st.st_uid != 0)) return refuse();
        int err = 0;
        const std::string target = read_link_at(at, name, err);
        if (err) {
            errno = err;
            return -1;
        }
        const std::string absolute = !target.empty() && target.front() == '/' ? target : at_path + "/" + target;
        const size_t slash = absolute.find_last_of('/');
        const std::string parent = slash == 0 ? "/" : absolute.substr(0, slash);
        name = absolute.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return refuse();
        HomeWay way = open_home_way(parent, parent, false, home_wording(parent), /*as_way=*/true);
        if (way.fd < 0 && way.refusal.empty() && way.err == ENOENT) {
            // A folder on the way to it is not there.
            missing = absolute;
            errno = 0;
            return -1;
        }
        if (way.fd < 0) return refuse();
        holder.close();
        holder.fd = way.fd;
        at = holder.fd;
        at_path = parent;
    }
    const int fd = ::openat(at, name.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? refuse() : -1;
    struct stat st {};
    bool fit = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == me || st.st_uid == 0);
    if (fit) {
        const FolderVerdict writers = write_verdict(fd, st);
        fit = !writers && !writers.err;
    }
    if (fit) return fd;
    ::close(fd);
    return refuse();
}

// The log in the open log folder `dir`; a folder that could not be opened
// (-1) is reported by `dir_error`, its errno.
LogFile open_log(int dir, int dir_error, const StartPaths& paths) {
    LogFile out;
    struct stat st {};
    bool judged = false;  // `st` tells what is at the path
    int err = dir < 0 ? dir_error : 0;
    std::optional<std::string> unfit, missing;
    if (dir >= 0) {
        py::gil_scoped_release release;
        // Made writable by no one else, whatever the umask.
        int fd = ::openat(dir, kLogName, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool through_link = false;
        if (fd < 0 && errno == ELOOP) {
            through_link = true;
            fd = open_through_link(dir, paths.home_absolute + "/" + kLogsName, kLogName, unfit, missing);
        }
        if (fd < 0) {
            err = errno;
            if (!through_link) {
                judged = ::fstatat(dir, kLogName, &st, AT_SYMLINK_NOFOLLOW) == 0;
            } else if (err == 0) {  // a link to no regular file, or unfit
                st.st_mode = S_IFLNK;
                judged = true;
            }
        } else if (::fstat(fd, &st) != 0) {
            err = errno;
            ::close(fd);
        } else if (!S_ISREG(st.st_mode)) {
            // (A link's target changed since it was looked at.)
            if (through_link) st.st_mode = S_IFLNK;
            judged = true;
            ::close(fd);
        } else {
            int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                err = errno;
                ::close(fd);
            } else {
                out.fd = fd;
            }
        }
    }
    if (out.fd >= 0) return out;
    if (missing)
        // The start makes a new log where the link was.
        out.problem = "it is a symbolic link to " + *missing + ", which does not exist. Remove the link with `rm " +
                      shell_quoted(paths.log) + "`, and the next start makes a new log in its place.";
    else if (unfit)
        out.problem = "it is " + *unfit + ", so it is not followed";
    else if (judged && !S_ISREG(st.st_mode))
        out.problem = std::string("it is ") + file_kind(st.st_mode) + ", not a regular file";
    else
        out.problem = std::strerror(err ? err : EIO);
    return out;
}

// The last lines of the log, joined by line feeds; empty when unreadable or
// no longer a regular file. A link is read through when it leads to a
// regular file, as the start writes through it.
std::string log_tail(py::handle log_file) {
    const std::string path = fspath(log_file);
    std::string data;
    bool read = false;
    {
        py::gil_scoped_release release;
        struct stat st {};
        int fd = -1;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) read = read_to_end(fd, data) == 0;
        if (fd >= 0) ::close(fd);
    }
    if (!read) return "";
    py::object text = py::bytes(data).attr("decode")("utf-8", "replace");
    py::list lines = text.attr("splitlines")();
    size_t n = lines.size();
    size_t from = n > kTailLines ? n - kTailLines : 0;
    py::list tail;
    for (size_t i = from; i < n; ++i) tail.append(lines[i]);
    return utf8(py::str("\n").attr("join")(tail));
}

// Which process serves the port: the one the host tool names, else the one
// the gateway's answer names; nothing when neither tells.
std::optional<long long> serving_pid(py::handle probe) {
    if (auto pid = pid_value(probe)) return pid;
    return gateway_health(gateway_port()).pid;
}

// This start's child, which lost the port to another process: it fails to
// bind and ends within a second or two. It is reaped; one that is still
// there after the bound is ended, so that no second gateway is left to take
// the port later.
void end_child(py::handle child) {
    py::module_ time = py::module_::import("time");
    const double deadline = py::cast<double>(time.attr("monotonic")()) + kLoserWait;
    while (child.attr("poll")().is_none() && py::cast<double>(time.attr("monotonic")()) < deadline)
        time.attr("sleep")(kLoserPoll);
    if (!child.attr("poll")().is_none()) return;
    py::object expired = py::module_::import("subprocess").attr("TimeoutExpired");
    child.attr("terminate")();
    try {
        child.attr("wait")(py::arg("timeout") = kLoserGrace);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(expired)) throw;
    }
    child.attr("kill")();
    child.attr("wait")();
}

py::object start_gateway() {
    // A port held by another account, or by a process that answers nothing,
    // is no place for a new gateway: it could not bind it.
    const Settled found = settle();
    if (found.held != Held::No) return held_port(found);
    if (truthy(found.probe)) return answer_for_running(found.probe, found.own);
    py::object home_path = make_path(attr("TORVEL_HOME"));
    py::object log_dir = path_join(home_path, kLogsName);
    py::object log_file = path_join(log_dir, kLogName);
    const StartPaths paths{fspath(home_path), path_from_root(fspath(home_path)), fspath(log_dir), fspath(log_file),
                           text_of(log_file)};
    // Nothing is made, moved or started in folders that another account
    // owns or may write to, or that it could swap on the way to the home
    // folder; a home folder that is missing is made by the walk itself.
    Descriptor home;
    bool logs_judged = false;
    {
        std::string refusal;
        std::optional<std::string> gone;
        {
            py::gil_scoped_release release;
            gone = missing_before_climb(paths.home_absolute);
        }
        if (gone) return error_answer(climb_refusal(home_wording(paths.home), *gone));
        home.fd = judge_start_folders(paths, refusal, logs_judged);
        if (!refusal.empty()) return error_answer(refusal);
    }
    // What the home holds, and the folders beside it, before anything is
    // made in them: what another account left there, or may write, is
    // another account's still.
    std::vector<SideFolder> missing;
    if (auto refusal = judge_start_entries(home.fd, paths, missing)) return error_answer(*refusal);
    // The new gateway serves only requests that carry the account's token.
    // No other account can change the way to the home folder any more, so
    // its path leads to the folder just judged.
    try {
        attr("_gateway_token")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        py::dict out = result("error");
        out["error"] = py::str(e.value());
        return out;
    }
    // The work root, and the log folder that the settings name, when missing.
    if (auto refusal = make_side_folders(missing)) return error_answer(*refusal);

    // The log folder, made in the home folder when missing and judged again,
    // is opened once: the link checks, the rotation and the open of the log
    // all work in it.
    Descriptor logs;
    int logs_error = 0;
    {
        std::string refusal;
        int made_error;
        {
            py::gil_scoped_release release;
            made_error = make_log_folder(home.fd);
            if (!made_error) logs.fd = open_log_folder(home.fd, paths, refusal, logs_error);
        }
        if (made_error) raise_os_error(made_error, paths.logs);
        if (!refusal.empty()) return error_answer(refusal);
    }
    home.close();
    if (logs.fd >= 0) {
        // What the log folder holds is judged by the one rule of the home's
        // entries before anything is moved: where the folder was there at
        // first, that judgment stands (no one else may add to a folder of the
        // account's alone); one that appeared since is judged now.
        EntryJudgment judged;
        {
            py::gil_scoped_release release;
            if (!logs_judged)
                judged = judge_log_entries(logs.fd, paths.logs, paths.home_absolute + "/" + kLogsName,
                                           home_wording(paths.home));
            if (!judged.fails()) rotate_log_at(logs.fd, kLogName);
        }
        if (auto refusal = refusal_of(judged)) return error_answer(*refusal);
    }

    py::module_ os = py::module_::import("os");
    py::dict env = py::dict(os.attr("environ"));
    py::object root = import_attr("torvel_platform.core.workspace", "workspace_root")();
    if (!env.contains("TORVEL_ROOT")) env["TORVEL_ROOT"] = py::str(root);
    // The gateway works in the home folder that was judged.
    env["TORVEL_HOME"] = py::str(home_path);

    py::module_ subprocess = py::module_::import("subprocess");
    py::object child;
    LogFile log = open_log(logs.fd, logs_error, paths);
    logs.close();
    if (log.fd < 0) return error_answer("Cannot append to the gateway log " + paths.log_text + ": " + log.problem);
    try {
        py::dict options;
        options["stdout"] = py::int_(log.fd);
        options["stderr"] = py::int_(log.fd);
        options["env"] = env;
        // Detached from the caller's terminal and process group.
        if (system_name() != "Windows") options["start_new_session"] = true;
        py::object port = gateway_port();
        py::list argv;
        argv.append(py::module_::import("sys").attr("executable"));
        argv.append(py::str("-m"));
        argv.append(py::str(kGatewayModule));
        argv.append(py::str("--port"));
        argv.append(py::str(port_text(port)));
        argv.append(py::str("--host"));
        argv.append(attr("gateway_config")().attr("host"));
        child = subprocess.attr("Popen")(argv, **options);
    } catch (...) {
        ::close(log.fd);
        throw;
    }
    ::close(log.fd);

    const long long child_pid = py::cast<long long>(child.attr("pid"));
    py::module_ time = py::module_::import("time");
    for (int poll = 0; poll < kPolls; ++poll) {
        time.attr("sleep")(kPollInterval);
        py::object answer = attr("_is_gateway_running")();
        if (truthy(answer)) {
            // Something answers. Unless it is our own child, this start did
            // not bring it up (another start may have won the port): once
            // the child is gone, answer as for a gateway found running, with
            // the pid of the process that serves. When no pid tells, a child
            // that still runs is taken for the one that answers.
            auto serving = serving_pid(answer);
            bool ours = child.attr("poll")().is_none() && (!serving || *serving == child_pid);
            if (!ours) {
                end_child(child);
                return answer_for_running(serving ? py::object(py::int_(*serving)) : answer);
            }
            // Our child serves, but only this account's gateway makes the
            // start good.
            py::object conflict = attr("_gateway_owner_conflict")(gateway_port());
            if (truthy(conflict)) {
                py::dict out = result("error");
                out["error"] = conflict;
                return out;
            }
            py::dict out = result("started");
            out["port"] = gateway_port();
            out["pid"] = child.attr("pid");
            out["log"] = py::str(log_file);
            return out;
        }
        if (!child.attr("poll")().is_none()) break;
    }

    std::string tail = log_tail(log_file);
    py::dict out = result("error");
    out["error"] = py::str("Gateway failed to start (check " + text_of(log_file) + ")" +
                           (tail.empty() ? std::string() : "\n" + tail));
    return out;
}

std::string text_or_none(py::handle mapping, const char* key) {
    return text_of(mapping.attr("get")(key));
}

py::object ensure_gateway() {
    const Settled found = settle();
    if (found.held != Held::No) {
        // Held, but silent: nothing to reuse, and no place for a new gateway.
        py::dict out = held_port(found);
        print_line("Could not use the MCP Gateway: " + utf8(out["error"]));
        return out;
    }
    if (truthy(found.probe)) {
        py::object conflict = owner_conflict_after(found.own);
        if (PyUnicode_Check(conflict.ptr()) && truthy(conflict)) {
            print_line("Could not use the MCP Gateway: " + utf8(conflict));
            py::dict out = result("error");
            out["error"] = conflict;
            return out;
        }
        attr("_warn_if_stale_gateway")(gateway_port());
        py::dict out = result("already_running");
        out["port"] = gateway_port();
        return out;
    }

    print_line("MCP Gateway not running \u2014 starting it on port " + port_text(gateway_port()) + " ...");
    py::object started = attr("start_gateway")();
    py::object status = started.attr("get")("status");
    if (status.equal(py::str("started"))) {
        print_line("MCP Gateway ready (pid " + text_or_none(started, "pid") + ", log " + text_or_none(started, "log") +
                   "). Running in the background.");
    } else if (status.equal(py::str("already_running"))) {
        print_line("MCP Gateway active on port " + port_text(gateway_port()));
    } else {
        print_line("Could not start the MCP Gateway: " + text_or_none(started, "error"));
        print_line("Start it manually with: torvel gateway start");
    }
    return started;
}

}  // namespace

py::object answering_refused_file(const std::function<py::object()>& call, const char* printed) {
    try {
        return call();
    } catch (py::error_already_set& e) {
        if (!home_file_refused(e)) throw;
        const std::string text = utf8(py::str(e.value()));
        if (printed != nullptr) print_line(printed + text);
        return error_answer(text);
    }
}

void bind_start(py::module_& m) {
    m.def(
        "start_gateway", []() { return answering_refused_file(start_gateway); },
        "Start the gateway process unless something answers on its port, and wait until it answers.");
    m.def(
        "ensure_gateway", []() { return answering_refused_file(ensure_gateway, "Could not use the MCP Gateway: "); },
        "Reuse the gateway on the configured port, or start one, telling the person at the terminal.");
}

}  // namespace torvel::gateway_control
