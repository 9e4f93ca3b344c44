// The account's own gateway on the port. A gateway that is busy (its event
// loop held by a run, another account filling its queue of connections) or
// paused (a debugger, an overloaded machine) gives no whole answer on
// /health in time, and neither does another program that holds the port.
// Where the system shows the listener to be this account's own gateway, of
// this TORVEL_HOME, its owner waits for it instead of being refused, and the
// port is never taken for free.
#include "gateway_control.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

namespace torvel::gateway_control {

bool runs_gateway(const std::vector<std::string>& args) {
    return args.size() >= 3 && args[1] == "-m" && args[2] == kGatewayModule;
}

bool read_file(const std::string& path, std::string& out, int& err) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        err = errno ? errno : EIO;
        return false;
    }
    std::ostringstream buf;
    buf << file.rdbuf();
    out = buf.str();
    return true;
}

std::vector<std::string> nul_separated(const std::string& data) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        fields.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

double own_gateway_wait() { return py::cast<double>(py::float_(attr("_OWN_GATEWAY_WAIT_S"))); }

double monotonic() { return py::cast<double>(py::module_::import("time").attr("monotonic")()); }

namespace {

// Seconds between two questions to a gateway that refused at once.
constexpr double kRetryGap = 0.25;

std::optional<std::string> env_value(const std::vector<std::string>& environ, const std::string& name) {
    const std::string prefix = name + "=";
    for (const std::string& entry : environ)
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    return std::nullopt;
}

// What a Linux process shows of itself in /proc.
struct ProcessView {
    long long uid = -1;
    std::vector<std::string> args;
    std::vector<std::string> environ;
    std::string cwd;
};

std::optional<ProcessView> view_of(long long pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string status, cmdline, environ;
    int err = 0;
    ProcessView view;
    {
        py::gil_scoped_release release;
        if (!read_file(base + "/status", status, err) || !read_file(base + "/cmdline", cmdline, err) ||
            !read_file(base + "/environ", environ, err))
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::readlink((base + "/cwd").c_str(), buffer, sizeof buffer);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
        view.cwd.assign(buffer, static_cast<size_t>(n));
    }
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("Uid:", 0) == 0 && !(std::istringstream(line.substr(4)) >> view.uid)) view.uid = -1;
    view.args = nul_separated(cmdline);
    view.environ = nul_separated(environ);
    return view;
}

// The process of the account `me` that holds the socket `inode`: the first
// one found among the account's own processes (/proc/<pid> belongs to the
// account a process runs as), so that the sockets of other accounts, however
// many, cost nothing. Touches no interpreter object.
std::optional<long long> holder_of(unsigned long long inode, uid_t me) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return std::nullopt;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::optional<long long> found;
    while (!found) {
        const dirent* process = ::readdir(processes);
        if (process == nullptr) break;
        const std::string name = process->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::fstatat(::dirfd(processes), name.c_str(), &st, 0) != 0 || st.st_uid != me) continue;
        DIR* fds = ::opendir(("/proc/" + name + "/fd").c_str());
        if (fds == nullptr) continue;
        char target[64];
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
            if (n == static_cast<ssize_t>(wanted.size()) && wanted.compare(0, wanted.size(), target, n) == 0) {
                found = std::stoll(name);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(processes);
    return found;
}

// `path` made absolute against `cwd`, in the form a path object gives it.
std::string absolute_text(const std::string& path, const std::string& cwd) {
    const std::string whole = !path.empty() && path.front() == '/' ? path : cwd + "/" + path;
    return utf8(py::str(py::module_::import("pathlib").attr("PurePosixPath")(py::str(whole))));
}

// The home folder that the process takes for TORVEL_HOME, as the home folder
// is resolved on Linux: the variable when it is set and not empty, a leading
// "~" standing for the account's home, else ~/.torvel. The account's home is
// the process's HOME, else its account's entry.
std::string process_home(const ProcessView& view) {
    // The account's home without its trailing separators, as the tilde
    // stands for it ("" for the root).
    auto account_home = [&]() -> std::string {
        std::string dir;
        if (auto set = env_value(view.environ, "HOME")) dir = *set;
        else guarded([&] { dir = text_of(py::module_::import("pwd").attr("getpwuid")(view.uid).attr("pw_dir")); });
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        return dir;
    };
    std::string home;
    const std::optional<std::string> configured = env_value(view.environ, "TORVEL_HOME");
    if (configured && !configured->empty()) {
        home = *configured;
        if (home == "~" || home.rfind("~/", 0) == 0) {
            home = account_home() + home.substr(1);
            if (home.empty()) home = "/";
        } else if (home.front() == '~') {
            home = text_of(py::module_::import("os").attr("path").attr("expanduser")(py::str(home)));
        }
    } else {
        home = account_home() + "/.torvel";
    }
    return absolute_text(home, view.cwd);
}

}  // namespace

std::optional<long long> own_gateway_pid(py::handle port) {
    const std::optional<unsigned long long> inode = own_listener_inode(py::cast<long long>(port));
    if (!inode) return std::nullopt;
    std::optional<long long> pid;
    {
        py::gil_scoped_release release;
        pid = holder_of(*inode, ::geteuid());
    }
    if (!pid) return std::nullopt;
    const std::optional<ProcessView> view = view_of(*pid);
    if (!view || view->uid != py::cast<long long>(py::int_(own_uid())) || !runs_gateway(view->args)) return std::nullopt;
    py::object os = py::module_::import("os");
    const std::string mine = absolute_text(fspath(attr("TORVEL_HOME")), fspath(os.attr("getcwd")()));
    if (process_home(*view) != mine) return std::nullopt;
    return pid;
}

HealthAnswer wait_for_answer(py::handle port, double deadline) {
    py::object sleep = py::module_::import("time").attr("sleep");
    HealthAnswer last;
    last.kind = HealthAnswer::Silent;
    for (;;) {
        const double began = monotonic();
        const double left = deadline - began;
        if (left <= 0) return last;
        last = gateway_health(port, std::min(kHttpTimeout, left));
        if (last.kind != HealthAnswer::Silent) return last;
        const double spent = monotonic() - began;
        if (spent < kRetryGap) sleep(std::min(kRetryGap - spent, std::max(0.0, deadline - monotonic())));
    }
}

std::string own_silent_message(const std::string& port, double seconds) {
    // The time measured, in whole seconds (tenths below one second): the
    // checks around the wait take a moment, which says nothing.
    const double shown = seconds >= 1 ? std::round(seconds) : std::max(0.1, std::round(seconds * 10) / 10);
    return "this account's own MCP Gateway on port " + port + " has given no answer on /health for " +
           utf8(py::str("{:g}").format(py::float_(shown))) +
           " s: it is busy or hung. Restart it with stop_gateway(), then ensure_gateway().";
}

}  // namespace torvel::gateway_control
