// Stopping the gateway: a terminate request, a grace period, a forced kill.
//
// Only a process that is this account's gateway is signalled: what answers on
// the port must not give an answer on /health that is not the gateway's, nor
// the refusal that another account's gateway gives, and on POSIX the process
// found on the port (on the address the probe reached) must run as the
// caller's user and have been started as the gateway module (the
// interpreter's first two arguments "-m" and the module, as the start writes
// them). A busy or hung
// gateway gives no whole answer in time, and one that is stopped (SIGSTOP)
// answers nothing at all while its port still takes connections; the process
// alone then decides, so that such a gateway can still be stopped. A process
// that has exited counts as ended even while its parent (the long-lived
// process that started it) has not collected its exit status.
#include "gateway_control.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace torvel::gateway_control {

namespace {

constexpr double kGrace = 10.0;
constexpr double kAfterKill = 5.0;
constexpr double kPollInterval = 0.25;

bool on_win32() { return utf8(py::module_::import("sys").attr("platform")) == "win32"; }

// ---------------------------------------------------------------- who is the process

enum class Identity { Ours, Foreign, Gone };

// The same test for a command line as ps shows it, its arguments joined by
// spaces, in fields: an interpreter whose path holds a space spans several
// fields there. The caller's own interpreter, which the start writes first,
// is recognised whole: its fields, then "-m" and the module.
bool runs_gateway_from_own_interpreter(const std::vector<std::string>& fields) {
    py::object executable = py::module_::import("sys").attr("executable");
    if (!PyUnicode_Check(executable.ptr())) return false;
    std::vector<std::string> head;
    for (py::handle part : py::list(executable.attr("split")())) head.push_back(utf8(part));
    if (head.empty() || fields.size() < head.size() + 2) return false;
    if (!std::equal(head.begin(), head.end(), fields.begin())) return false;
    return fields[head.size()] == "-m" && fields[head.size() + 1] == kGatewayModule;
}

// True for a state letter of a process that has exited (a zombie, or one
// being taken away).
bool ended_state(char state) { return state == 'Z' || state == 'X'; }

// The state letter in the text of a /proc stat file (the field after the
// command name's closing parenthesis); nothing when it has none.
std::optional<char> stat_state(const std::string& stat) {
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

// Whether a Linux process has ended: its main thread and every other thread
// of it. The main thread shows as ended as soon as it has exited itself,
// while the others are still being taken away, and with them the process's
// open files (the gateway's port among them). Nothing when its state cannot
// be read.
std::optional<bool> proc_ended(long long pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat;
    int err = 0;
    bool readable, threads_ended = true;
    {
        py::gil_scoped_release release;
        readable = read_file(base + "/stat", stat, err);
        if (DIR* tasks = readable ? ::opendir((base + "/task").c_str()) : nullptr) {
            while (const struct dirent* task = ::readdir(tasks)) {
                const std::string tid = task->d_name;
                if (tid == "." || tid == ".." || tid == std::to_string(pid)) continue;
                std::string task_stat;
                int task_err = 0;
                // A thread gone meanwhile has ended.
                if (!read_file(base + "/task/" + tid + "/stat", task_stat, task_err)) continue;
                const auto state = stat_state(task_stat);
                if (!state || !ended_state(*state)) threads_ended = false;
            }
            ::closedir(tasks);
        }
    }
    const auto state = readable ? stat_state(stat) : std::nullopt;
    if (!state) return std::nullopt;
    return ended_state(*state) && threads_ended;
}

// The state of a process as `ps` shows it, where there is no /proc.
std::optional<char> ps_state(long long pid) {
    auto done = run_program({"ps", "-o", "stat=", "-p", std::to_string(pid)}, 5.0);
    if (!done) return std::nullopt;
    const std::string out = utf8(done->attr("stdout").attr("strip")());
    if (out.empty()) return std::nullopt;
    return out[0];
}

// True for a process that has exited but whose exit status its parent has not
// collected yet: it is gone, though the signal probe still finds it.
bool ended_unreaped(long long pid) {
    if (system_name() == "Linux") return proc_ended(pid).value_or(false);
    auto state = ps_state(pid);
    return state && ended_state(*state);
}

Identity identity_from_proc(long long pid, long long my_uid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string status, cmdline;
    int err = 0;
    bool readable;
    {
        py::gil_scoped_release release;
        readable = read_file(base + "/status", status, err) && read_file(base + "/cmdline", cmdline, err);
    }
    if (!readable) return err == ENOENT || err == ESRCH ? Identity::Gone : Identity::Foreign;

    long long uid = -1;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("State:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            std::string state;
            if (fields >> state && !state.empty() && ended_state(state[0])) return Identity::Gone;
        } else if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            if (!(fields >> uid)) uid = -1;
        }
    }
    if (uid < 0 || uid != my_uid) return Identity::Foreign;

    return runs_gateway(nul_separated(cmdline)) ? Identity::Ours : Identity::Foreign;
}

Identity identity_from_ps(long long pid, long long my_uid) {
    // Unlimited width: a command line cut at the terminal's width would hide
    // the module name.
    auto done = run_program({"ps", "-ww", "-o", "uid=", "-o", "stat=", "-o", "args=", "-p", std::to_string(pid)},
                            5.0);
    if (!done) return Identity::Foreign;  // cannot be told: not signalled
    py::list lines = done->attr("stdout").attr("splitlines")();
    py::list fields;
    for (py::handle line : lines) {
        fields = line.attr("split")();
        if (fields.size() > 0) break;
    }
    if (fields.size() == 0)
        return py::object(done->attr("returncode")).equal(py::int_(0)) ? Identity::Foreign : Identity::Gone;
    std::vector<std::string> args;
    for (py::handle f : fields) args.push_back(utf8(f));
    long long uid = -1;
    try {
        size_t used = 0;
        uid = std::stoll(args[0], &used);
        if (used != args[0].size()) uid = -1;
    } catch (std::exception&) {
        uid = -1;
    }
    if (args.size() >= 2 && !args[1].empty() && ended_state(args[1][0])) return Identity::Gone;
    if (uid < 0 || uid != my_uid || args.size() < 2) return Identity::Foreign;
    args.erase(args.begin(), args.begin() + 2);
    return runs_gateway(args) || runs_gateway_from_own_interpreter(args) ? Identity::Ours : Identity::Foreign;
}

Identity identity_of(long long pid) {
    const std::string system = system_name();
    if (system == "Windows") return Identity::Ours;  // no account check there
    py::object uid = own_uid();
    if (uid.is_none()) return Identity::Ours;
    long long my_uid = py::cast<long long>(py::int_(uid));
    return system == "Linux" ? identity_from_proc(pid, my_uid) : identity_from_ps(pid, my_uid);
}

// ---------------------------------------------------------------- existence

bool alive_win32(long long pid) {
    const std::string id = std::to_string(pid);
    auto done = run_program({"tasklist", "/FI", "PID eq " + id, "/FO", "CSV", "/NH"}, 10.0);
    if (!done) return true;  // cannot be told: not counted as gone
    const std::string out = utf8(done->attr("stdout"));
    return out.find("\",\"" + id + "\",") != std::string::npos;
}

// True while the process exists and has not exited. A child of this process
// that has ended is reaped first; one of another parent that has ended but
// is not reaped yet counts as ended.
bool alive(long long pid) {
    if (on_win32()) return alive_win32(pid);
    py::module_ os = py::module_::import("os");
    try {
        py::tuple reaped = os.attr("waitpid")(pid, os.attr("WNOHANG"));
        if (py::cast<long long>(reaped[0]) == pid) return false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ChildProcessError)) throw;
    }
    try {
        os.attr("kill")(pid, 0);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ProcessLookupError) || e.matches(PyExc_PermissionError)) return false;
        throw;
    }
    return !ended_unreaped(pid);
}

void wait_gone(long long pid, double seconds) {
    py::module_ time = py::module_::import("time");
    double deadline = py::cast<double>(time.attr("time")()) + seconds;
    while (py::cast<double>(time.attr("time")()) < deadline && alive(pid)) time.attr("sleep")(kPollInterval);
}

// ---------------------------------------------------------------- the stop

void force_kill(py::object pid_arg) {
    long long pid = int_param_ll(pid_arg, "pid");
    if (on_win32()) {
        py::module_ subprocess = py::module_::import("subprocess");
        py::list argv;
        for (const char* a : {"taskkill", "/F", "/PID"}) argv.append(py::str(a));
        argv.append(py::str(std::to_string(pid)));
        subprocess.attr("run")(argv, py::arg("capture_output") = true, py::arg("timeout") = 10.0);
        return;
    }
    py::module_::import("os").attr("kill")(pid, py::module_::import("signal").attr("SIGKILL"));
}

py::object stop_gateway() {
    py::object probe = attr("_is_gateway_running")();
    py::object port = attr("_gateway_port")();
    bool silent = false;
    if (!truthy(probe)) {
        // Nothing answers HTTP. A port that still takes connections is held
        // by a process that answers nothing in time (a gateway hung or
        // stopped, or another program): that process is judged below.
        if (!truthy(attr("_gateway_port_takes_connections")())) return result("not_running");
        silent = true;
        probe = listener_pid(port_text(port));
    } else {
        // What answers must be this account's gateway, whichever process it
        // is: another account's gateway, or another program, is refused as
        // such, and nothing is signalled. When nothing answers any more, or
        // nothing whole in time (a gateway busy or hung), the process is
        // judged below, as it stands.
        const HealthAnswer::Kind kind = gateway_health(port).kind;
        if (kind == HealthAnswer::OtherAccount || kind == HealthAnswer::OtherProgram) {
            py::dict out = result("error");
            out["error"] = py::str(kind == HealthAnswer::OtherAccount ? other_account_message(port_text(port))
                                                                      : other_program_message(port_text(port)));
            return out;
        }
    }
    // A value that is no process id (only -1 comes from the detection) names
    // no process.
    long long pid = pid_value(py::int_(probe)).value_or(-1);
    const std::string id = std::to_string(pid);
    if (pid == -1) {
        py::dict out = result("error");
        out["error"] = py::str("Gateway running but PID unknown");
        return out;
    }

    switch (identity_of(pid)) {
        case Identity::Gone:
            return result("not_running");
        case Identity::Foreign: {
            py::dict out = result("error");
            out["error"] = py::str("Process " + id + " on port " + port_text(attr("_gateway_port")()) +
                                   " is not your MCP Gateway; it was not stopped");
            return out;
        }
        case Identity::Ours:
            break;
    }

    py::module_ os = py::module_::import("os");
    try {
        os.attr("kill")(pid, py::module_::import("signal").attr("SIGTERM"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ProcessLookupError)) return result("not_running");
        if (e.matches(PyExc_PermissionError)) {
            py::dict out = result("error");
            out["error"] = py::str("Cannot kill PID " + id);
            return out;
        }
        throw;
    }
    // A stopped process acts on the terminate request only once it runs
    // again; one that is merely hung is not changed by this.
    if (silent && !on_win32()) {
        try {
            os.attr("kill")(pid, py::module_::import("signal").attr("SIGCONT"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }

    wait_gone(pid, kGrace);
    if (alive(pid)) {
        try {
            attr("_force_kill")(pid);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        wait_gone(pid, kAfterKill);
    }
    if (alive(pid)) {
        py::dict out = result("error");
        out["error"] = py::str("Gateway (PID " + id + ") did not exit after SIGTERM and force-kill");
        return out;
    }
    py::dict out = result("stopped");
    out["pid"] = py::int_(pid);
    return out;
}

}  // namespace

void bind_stop(py::module_& m) {
    m.def(
        "stop_gateway", []() { return answering_refused_file(stop_gateway); },
        "Stop this account's gateway on the configured port: terminate, 10 s grace, force-kill, 5 s more.");
    m.def("_force_kill", &force_kill, py::arg("pid"), "Kill the process at once (taskkill /F on Windows).");
}

}  // namespace torvel::gateway_control
