// A time limit on one whole HTTP exchange of a chat client.
//
// The HTTP libraries bound each connect, each read and each write on its own,
// so a server that sends a byte now and then keeps a request going for as long
// as it likes. An ExchangeDeadline bounds the exchange as a whole. The sockets
// that the exchange opens are handed to it (httpcore reports each new
// connection to the "trace" request extension; the probe's connection class
// hands over its own socket), and a watcher thread that sleeps until the
// deadline shuts them down, which ends a read or write blocked on them at once.
//
// The watcher touches no interpreter object and needs no GIL. It keeps
// duplicates of the socket descriptors: shutting one down acts on the socket
// even after the library has closed its own descriptor, and a descriptor
// number that the system has meanwhile given to another file is never touched.
// Leaving the scope stops the watcher, joins it and closes the duplicates, so
// nothing outlives the call.
//
// One exchange at a time is current on a thread (the calls of the clients run
// on their caller's thread); code that sees only a request, such as an httpx
// event hook, finds it with current().
#pragma once

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace torvel::llm {

namespace py = pybind11;

class ExchangeDeadline {
public:
    using Clock = std::chrono::steady_clock;

    ExchangeDeadline() : state_(std::make_shared<State>()), start_(Clock::now()), outer_(current_) {
        current_ = this;
    }

    ~ExchangeDeadline() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->ended = true;
        }
        state_->wake.notify_all();
        if (watcher_.joinable()) watcher_.join();
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (int fd : state_->fds) ::close(fd);
        state_->fds.clear();
        current_ = outer_;
    }

    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    // The exchange of this thread that is under way, or nullptr.
    static ExchangeDeadline* current() { return current_; }

    // The exchange ends `seconds` after it began. The first call counts; a
    // value that is not a positive number (or is absurdly large) leaves it
    // unbounded, to the library's own handling of such a time-out.
    void arm(double seconds) {
        if (armed_ || !(seconds > 0) || seconds > kLongest) return;
        seconds_ = seconds;
        deadline_ = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_));
        watcher_ = std::thread([state = state_, deadline = deadline_] { watch_until(*state, deadline); });
        armed_ = true;
    }

    bool armed() const { return armed_; }
    double seconds() const { return seconds_; }

    // True once the deadline has passed: the watcher has cut the connections,
    // or is about to.
    bool expired() const {
        if (!armed_) return false;
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->fired || Clock::now() >= deadline_;
    }

    // Hands the socket with descriptor `fd` to the watch.
    void watch(int fd) { add_socket(*state_, fd); }

    // The callable for httpcore's "trace" request extension: it hands the
    // socket of every connection that the request opens to this exchange. It
    // stays harmless when it is called after the exchange has ended.
    py::object tracer() const {
        std::shared_ptr<State> state = state_;
        return py::cpp_function(
            [state](py::object event, py::object info) {
                if (!PyUnicode_Check(event.ptr()) || !PyDict_Check(info.ptr())) return;
                Py_ssize_t size = 0;
                const char* text = PyUnicode_AsUTF8AndSize(event.ptr(), &size);
                if (text == nullptr) throw py::error_already_set();
                std::string_view name(text, static_cast<size_t>(size));
                if (!ends_with(name, "connect_tcp.complete") && !ends_with(name, "connect_unix_socket.complete"))
                    return;
                py::dict details = py::reinterpret_borrow<py::dict>(info);
                if (!details.contains("return_value")) return;
                py::object stream = details["return_value"];
                if (!py::hasattr(stream, "get_extra_info")) return;
                py::object sock = stream.attr("get_extra_info")("socket");
                if (sock.is_none()) return;
                add_socket(*state, sock.attr("fileno")().cast<int>());
            },
            py::name("trace"));
    }

private:
    // Longer than this is no deadline at all (and would overflow the clock).
    static constexpr double kLongest = 1e9;

    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::vector<int> fds;  // duplicates owned by the exchange
        bool ended = false;
        bool fired = false;
    };

    static bool ends_with(std::string_view text, std::string_view suffix) {
        return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
    }

    static void add_socket(State& state, int fd) {
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.ended) return;
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        // A connection made after the deadline is cut at once.
        if (state.fired) ::shutdown(copy, SHUT_RDWR);
        state.fds.push_back(copy);
    }

    static void watch_until(State& state, Clock::time_point deadline) {
        pthread_setname_np(pthread_self(), "llm-deadline");
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.wake.wait_until(lock, deadline, [&] { return state.ended; })) return;
        state.fired = true;
        for (int fd : state.fds) ::shutdown(fd, SHUT_RDWR);
    }

    static inline thread_local ExchangeDeadline* current_ = nullptr;

    std::shared_ptr<State> state_;
    Clock::time_point start_;
    Clock::time_point deadline_{};
    double seconds_ = 0;
    bool armed_ = false;
    std::thread watcher_;
    ExchangeDeadline* outer_;
};

// The time-out that an exchange past its deadline ends with: httpx's read
// time-out, with `cause` (what the cut connection made the library raise, if
// anything) as its cause.
inline py::object deadline_error(const ExchangeDeadline& exchange, py::handle cause = py::handle()) {
    py::str text = py::str("timed out: no complete answer within {:g} s").format(py::float_(exchange.seconds()));
    py::object error = py::module_::import("httpx").attr("ReadTimeout")(text);
    if (cause && !cause.is_none()) error.attr("__cause__") = cause;
    return error;
}

}  // namespace torvel::llm
