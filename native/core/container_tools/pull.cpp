// The one image pull: the client runs on a pseudo-terminal where the host has
// one (else a pipe), a daemon reader thread drains its output into one growing
// percentage, and the calling thread kills the client after a long silence.
#include "container_tools.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <deque>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace torvel::container_tools {

py::str decode_utf8(const char* data, size_t size) {
    PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

namespace {

constexpr size_t kTailLines = 40;
constexpr size_t kDetailLines = 5;
constexpr Py_ssize_t kDetailChars = 300;
constexpr size_t kTerminalRead = 4096;
constexpr size_t kPipeRead = 65536;
// How often a waiting reader looks whether the pull has given up on it.
constexpr int kReaderPollMs = 100;
// How long the calling thread waits for a reader it has asked to stop.
constexpr double kStopWait = 2.0;

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void close_fd(int fd) {
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
}

// State of one pull, shared by the calling thread and the reader thread.
// Interpreter objects and `tail` are touched only with the GIL held.
struct Pull {
    int fd = -1;  // controller side or pipe read end; the reader closes it
    bool terminal = false;
    std::atomic<bool> stop{false};
    std::atomic<double> last_output{0.0};

    std::deque<std::string> tail;
    py::object progress;
    py::object on_progress;
    py::object ansi;
    py::object print;
    bool echo = false;
    bool echo_failed = false;
    bool callback_failed = false;
};

enum class Read { data, end };

// Reads what the client wrote; `end` on end of stream, a read error, or when
// the calling thread has asked the reader to stop.
Read read_some(Pull& pull, std::string& out, size_t limit) {
    out.resize(limit);
    py::gil_scoped_release nogil;
    for (;;) {
        if (pull.stop.load()) return Read::end;
#ifdef _WIN32
        int got = ::_read(pull.fd, out.data(), static_cast<unsigned>(limit));
        if (got <= 0) return Read::end;
#else
        pollfd p{pull.fd, POLLIN, 0};
        int ready = ::poll(&p, 1, kReaderPollMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Read::end;
        if (ready == 0) continue;
        ssize_t got = ::read(pull.fd, out.data(), limit);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Read::end;
#endif
        out.resize(static_cast<size_t>(got));
        return Read::data;
    }
}

// One output piece: cleaned, echoed, kept and fed to the progress table.
// A callback or an echo that raises is reported once and not called again;
// the output keeps being drained.
void emit(Pull& pull, py::str piece) {
    py::str line = pull.ansi.attr("sub")("", piece).attr("strip")();
    if (!truthy(line)) return;
    if (pull.echo && !pull.echo_failed) {
        try {
            pull.print(line, py::arg("flush") = true);
        } catch (py::error_already_set& e) {
            pull.echo_failed = true;
            e.discard_as_unraisable("echo of an image pull");
        }
    }
    pull.tail.push_back(utf8(line));
    while (pull.tail.size() > kTailLines) pull.tail.pop_front();
    if (pull.on_progress.is_none() || pull.callback_failed) return;
    py::object pct = pull.progress.attr("feed")(line);
    if (pct.is_none()) return;
    try {
        pull.on_progress(pct);
    } catch (py::error_already_set& e) {
        pull.callback_failed = true;
        e.discard_as_unraisable(pull.on_progress);
    }
}

// Both readers look at each byte of the output once for line breaks: the
// unsplit remainder is never searched again when more output arrives.
void read_terminal(Pull& pull) {
    std::string chunk;
    std::string buffer;
    while (read_some(pull, chunk, kTerminalRead) == Read::data) {
        pull.last_output.store(now_s());
        const size_t scanned = buffer.size();
        buffer += utf8(decode_utf8(chunk.data(), chunk.size()));
        size_t start = 0;
        for (size_t i = scanned; i < buffer.size(); ++i) {
            if (buffer[i] != '\r' && buffer[i] != '\n') continue;
            emit(pull, py::str(buffer.substr(start, i - start)));
            start = i + 1;
        }
        buffer.erase(0, start);
    }
    // A last piece without CR or LF is dropped.
}

void emit_pipe_line(Pull& pull, std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    pull.last_output.store(now_s());
    emit(pull, decode_utf8(line.data(), line.size()));
}

void read_pipe(Pull& pull) {
    std::string chunk;
    std::string buffer;
    while (read_some(pull, chunk, kPipeRead) == Read::data) {
        const size_t scanned = buffer.size();
        buffer += chunk;
        size_t start = 0;
        for (size_t lf, from = scanned; (lf = buffer.find('\n', from)) != std::string::npos;
             start = from = lf + 1)
            emit_pipe_line(pull, buffer.substr(start, lf + 1 - start));
        buffer.erase(0, start);
    }
    if (!buffer.empty() && !pull.stop.load()) emit_pipe_line(pull, std::move(buffer));
}

void run_reader(const std::shared_ptr<Pull>& pull) {
    struct Closer {
        int fd;
        ~Closer() { close_fd(fd); }
    } closer{pull->fd};
    if (pull->terminal)
        read_terminal(*pull);
    else
        read_pipe(*pull);
}

py::object strip_ansi(py::object text) {
    require_str(text, "text");
    return attr("_ANSI").attr("sub")("", text);
}

py::object result(bool ok, py::object detail) {
    return attr("PullResult")(py::arg("ok") = ok, py::arg("detail") = detail);
}

double seconds_of(const py::int_& value) {
    double out = PyLong_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1
                   ? -HUGE_VAL : HUGE_VAL;
    }
    return out;
}

bool alive(const py::object& thread) { return truthy(thread.attr("is_alive")()); }

// Asks a reader that has not ended to stop; it closes its descriptor itself.
void stop_reader(Pull& pull, const py::object& thread) {
    pull.stop.store(true);
    thread.attr("join")(kStopWait);
}

void reap(const py::object& proc, double wait_s) {
    try {
        proc.attr("wait")(py::arg("timeout") = wait_s);
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("subprocess").attr("TimeoutExpired"))) throw;
    }
}

std::string failure_detail(const Pull& pull) {
    std::string joined;
    size_t first = pull.tail.size() > kDetailLines ? pull.tail.size() - kDetailLines : 0;
    for (size_t i = first; i < pull.tail.size(); ++i) {
        if (i > first) joined += "\n";
        joined += pull.tail[i];
    }
    py::str text = py::str(joined).attr("strip")();
    if (PyUnicode_GetLength(text.ptr()) > kDetailChars)
        text = text[py::slice(-kDetailChars, std::nullopt, std::nullopt)];
    py::object hint = attr("credential_helper_hint")(text);
    if (!hint.is_none() && truthy(hint)) return utf8(hint) + "\n" + utf8(text);
    return utf8(text);
}

py::object pull_image(py::object image, py::object timeout, py::object on_progress, py::object echo) {
    require_str(image, "image");
    py::int_ stall = int_param(timeout, "timeout");
    const bool do_echo = truthy(echo);
    const std::string ref = utf8(image);
    if (looks_like_option(ref))
        return result(false, py::str("refused image reference \"" + ref + "\": it begins with \"-\""));

    py::tuple decision = attr("resolve_pull")(image);
    py::object refusal = decision[1];
    if (PyUnicode_Check(refusal.ptr()) && truthy(refusal)) return result(false, refusal);

    py::list argv;
    argv.append(py::str("docker"));
    argv.append(py::str("pull"));
    for (py::handle flag : decision[0]) argv.append(flag);
    argv.append(image);

    auto pull = std::make_shared<Pull>();
    pull->progress = attr("_LayerProgress")();
    pull->on_progress = on_progress;
    pull->echo = do_echo;
    pull->ansi = attr("_ANSI");
    pull->print = py::module_::import("builtins").attr("print");

    py::module_ os = py::module_::import("os");
    py::module_ subprocess = py::module_::import("subprocess");
    py::object devnull = subprocess.attr("DEVNULL");
    py::object proc;

    pull->terminal = truthy(attr("_HAVE_PTY"));
    int child_side = -1;
    if (pull->terminal) {
        py::object pty = attr("pty");
        if (pty.is_none()) return result(false, py::str("no pseudo-terminal available"));
        py::tuple pair = pty.attr("openpty")();
        pull->fd = pair[0].cast<int>();
        child_side = pair[1].cast<int>();
    } else {
        py::tuple pair = os.attr("pipe")();
        pull->fd = pair[0].cast<int>();
        child_side = pair[1].cast<int>();
    }
    try {
        py::object out = py::int_(child_side);
        py::object err = pull->terminal ? out : subprocess.attr("STDOUT");
        proc = subprocess.attr("Popen")(argv, py::arg("stdin") = devnull, py::arg("stdout") = out,
                                        py::arg("stderr") = err, py::arg("close_fds") = true);
    } catch (py::error_already_set& e) {
        close_fd(pull->fd);
        close_fd(child_side);
        if (e.matches(PyExc_FileNotFoundError)) return result(false, py::str("Docker not found"));
        throw;
    }
    close_fd(child_side);
    pull->last_output.store(now_s());

    py::object thread;
    try {
        auto shared = pull;
        py::cpp_function target([shared]() { run_reader(shared); });
        thread = py::module_::import("threading")
                     .attr("Thread")(py::arg("target") = target, py::arg("name") = "torvel-pull-reader",
                                     py::arg("daemon") = true);
        thread.attr("start")();
    } catch (py::error_already_set&) {
        close_fd(pull->fd);
        proc.attr("kill")();
        reap(proc, 5.0);
        throw;
    }

    const double interval = py::cast<double>(py::float_(attr("_WATCH_INTERVAL")));
    const double grace = py::cast<double>(py::float_(attr("_STALL_GRACE")));
    const double limit = seconds_of(stall);
    try {
        while (alive(thread)) {
            thread.attr("join")(interval);
            if (!alive(thread)) break;
            if (!proc.attr("poll")().is_none()) {
                // The client has exited: its status decides, whatever the
                // silence before. Let the reader drain what is left.
                thread.attr("join")(grace);
                if (alive(thread)) stop_reader(*pull, thread);
                break;
            }
            if (now_s() - pull->last_output.load() > limit) {
                proc.attr("kill")();
                thread.attr("join")(grace);
                if (alive(thread)) stop_reader(*pull, thread);
                reap(proc, grace);
                return result(false, py::str("pull stalled (no output for " + text_of(stall) + "s)"));
            }
        }
    } catch (py::error_already_set&) {
        // Interrupted while watching: the client does not outlive the call.
        proc.attr("kill")();
        stop_reader(*pull, thread);
        reap(proc, grace);
        throw;
    }

    proc.attr("wait")();
    if (py::object(proc.attr("returncode")).equal(py::int_(0))) return result(true, py::str(""));
    return result(false, py::str(failure_detail(*pull)));
}

}  // namespace

void bind_pull(py::module_& m) {
    m.def("_strip_ansi", &strip_ansi, py::arg("text"), "Remove colour and cursor sequences.");
    m.def("pull_image", &pull_image, py::arg("image"), py::kw_only(), py::arg("timeout") = 900,
          py::arg("on_progress") = py::none(), py::arg("echo") = false,
          "Pull an image with live progress; killed after `timeout` seconds of silence.");

    py::module_ dataclasses = py::module_::import("dataclasses");
    py::list fields;
    fields.append(py::make_tuple("ok", py::module_::import("builtins").attr("bool")));
    fields.append(py::make_tuple("detail", py::module_::import("builtins").attr("str"),
                                 dataclasses.attr("field")(py::arg("default") = "")));
    py::object cls = dataclasses.attr("make_dataclass")("PullResult", fields, py::arg("frozen") = true);
    cls.attr("__module__") = py::str(kModule);
    cls.attr("__doc__") = py::str("The outcome of one image pull, with the reason when it failed.");
    m.attr("PullResult") = cls;
}

}  // namespace torvel::container_tools
