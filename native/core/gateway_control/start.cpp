// Starting the gateway process, and the start on demand before a run.
//
// The gateway is a detached child that outlives its starter; nothing records
// it. Start, start on demand and stop find it by probing its port.
#include "gateway_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvel::gateway_control {

namespace {

constexpr int kPolls = 30;
constexpr double kPollInterval = 0.5;
constexpr size_t kTailLines = 15;

py::object gateway_port() { return attr("_gateway_port")(); }

// What to answer when something already answers on the port: another
// account's gateway is refused, anything else is reused.
py::dict answer_for_running(py::handle probe) {
    py::object conflict = attr("_gateway_owner_conflict")(gateway_port());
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

// The gateway log opened for appending, or why it cannot be: it is opened
// without blocking (a FIFO would block for ever) and without following a
// link, and must be a regular file; then it blocks again, as the child
// expects of its output.
struct LogFile {
    int fd = -1;
    std::string problem;
};

LogFile open_log(const std::string& path) {
    LogFile out;
    struct stat st {};
    bool judged = false;  // `st` tells what is at the path
    int err = 0;
    {
        py::gil_scoped_release release;
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
            judged = ::lstat(path.c_str(), &st) == 0;
        } else if (::fstat(fd, &st) != 0) {
            err = errno;
            ::close(fd);
        } else if (!S_ISREG(st.st_mode)) {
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
    if (judged && !S_ISREG(st.st_mode))
        out.problem = std::string("it is ") + file_kind(st.st_mode) + ", not a regular file";
    else
        out.problem = std::strerror(err ? err : EIO);
    return out;
}

// The last lines of the log, joined by line feeds; empty when unreadable or
// no longer a regular file.
std::string log_tail(py::handle log_file) {
    const std::string path = fspath(log_file);
    std::string data;
    bool read = false;
    {
        py::gil_scoped_release release;
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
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

py::object start_gateway() {
    py::object probe = attr("_is_gateway_running")();
    if (truthy(probe)) return answer_for_running(probe);
    // The new gateway serves only requests that carry the account's token.
    try {
        attr("_gateway_token")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        py::dict out = result("error");
        out["error"] = py::str(e.value());
        return out;
    }

    py::object log_dir = path_join(make_path(attr("TORVEL_HOME")), "logs");
    log_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object log_file = path_join(log_dir, "gateway.log");
    attr("rotate_log_file")(log_file);

    py::module_ os = py::module_::import("os");
    py::dict env = py::dict(os.attr("environ"));
    py::object root = import_attr("torvel_platform.core.workspace", "workspace_root")();
    if (!env.contains("TORVEL_ROOT")) env["TORVEL_ROOT"] = py::str(root);

    py::module_ subprocess = py::module_::import("subprocess");
    py::object child;
    LogFile log = open_log(fspath(log_file));
    if (log.fd < 0) {
        py::dict out = result("error");
        out["error"] = py::str("Cannot append to the gateway log " + text_of(log_file) + ": " + log.problem);
        return out;
    }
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

    py::module_ time = py::module_::import("time");
    for (int poll = 0; poll < kPolls; ++poll) {
        time.attr("sleep")(kPollInterval);
        py::object answer = attr("_is_gateway_running")();
        if (truthy(answer)) {
            // Something answers. Unless it is our own child, this start did
            // not bring it up: answer as for a gateway found running.
            if (!child.attr("poll")().is_none()) return answer_for_running(answer);
            // Our child runs, but another program may have taken the port
            // first: only this account's gateway makes the start good.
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
    py::object probe = attr("_is_gateway_running")();
    if (truthy(probe)) {
        py::object conflict = attr("_gateway_owner_conflict")(gateway_port());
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

void bind_start(py::module_& m) {
    m.def("start_gateway", &start_gateway,
          "Start the gateway process unless something answers on its port, and wait until it answers.");
    m.def("ensure_gateway", &ensure_gateway,
          "Reuse the gateway on the configured port, or start one, telling the person at the terminal.");
}

}  // namespace torvel::gateway_control
