/*
 * Limits the total time of a network exchange by shutting down its sockets when the time is up,
 * which ends reads and writes blocked on them. Constructing an ExchangeDeadline makes it the
 * thread's current one; arm starts a watcher thread, and sockets arrive through watch or the
 * tracer callback. The sockets and the two flags live in a shared State under one mutex. The
 * destructor stops the watcher before it closes the duplicates.
 */
#include "torvel/exchange_deadline.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

namespace torvel {

namespace {

// Longer than this is no deadline at all (and would overflow the clock).
constexpr double kLongest = 1e9;

thread_local ExchangeDeadline* current_exchange = nullptr;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Held by shared pointer, because the tracer callback may outlive the exchange.
struct ExchangeDeadline::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<int> fds;  // duplicates owned by the exchange
    bool ended = false;
    bool fired = false;

    void add_socket(int fd) {
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (ended) return;
        // The duplicate refers to the same socket, so shutdown still works on it. Its own number
        // guards against the client closing its descriptor and the system reusing that number for
        // something else.
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        // A connection made after the deadline is cut at once.
        if (fired) ::shutdown(copy, SHUT_RDWR);
        fds.push_back(copy);
    }

    void watch_until(Clock::time_point deadline) {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "http-deadline");
#endif
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers spurious wake-ups and an end signalled before the wait began.
        if (wake.wait_until(lock, deadline, [&] { return ended; })) return;
        fired = true;
        for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
};

ExchangeDeadline::ExchangeDeadline()
    : state_(std::make_shared<State>()), start_(Clock::now()), outer_(current_exchange) {
    // The previous exchange is remembered and restored, so nested ones must end in reverse order
    // on the same thread.
    current_exchange = this;
}

ExchangeDeadline::~ExchangeDeadline() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->ended = true;
    }
    state_->wake.notify_all();
    // Joined without the mutex, which the watcher needs in order to wake and return.
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (int fd : state_->fds) ::close(fd);
    state_->fds.clear();
    current_exchange = outer_;
}

ExchangeDeadline* ExchangeDeadline::current() { return current_exchange; }

void ExchangeDeadline::arm(double seconds) {
    // The first valid call wins. The negated comparison also rejects NaN.
    if (armed_ || !(seconds > 0) || seconds > kLongest) return;
    seconds_ = seconds;
    // Counted from construction: arm(10) called 3 seconds in leaves 7.
    deadline_ = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_));
    watcher_ = std::thread([state = state_, deadline = deadline_] { state->watch_until(deadline); });
    armed_ = true;
}

void ExchangeDeadline::arm(py::handle seconds) {
    if (!seconds || seconds.is_none()) return;
    double value = PyFloat_AsDouble(seconds.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        // A value that is not a usable number means no deadline, not an error.
        PyErr_Clear();
        return;
    }
    arm(value);
}

bool ExchangeDeadline::expired() const {
    if (!armed_) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The clock is read too, since the watcher may not have woken yet.
    return state_->fired || Clock::now() >= deadline_;
}

void ExchangeDeadline::watch(int fd) { state_->add_socket(fd); }

py::object ExchangeDeadline::tracer() const {
    std::shared_ptr<State> state = state_;
    return py::cpp_function(
        [state](py::object event, py::object info) {
            if (!PyUnicode_Check(event.ptr()) || !PyDict_Check(info.ptr())) return;
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(event.ptr(), &size);
            if (text == nullptr) throw py::error_already_set();
            std::string_view name(text, static_cast<size_t>(size));
            // Matched by ending, so a prefix on the event name does not matter.
            if (!ends_with(name, "connect_tcp.complete") && !ends_with(name, "connect_unix_socket.complete"))
                return;
            py::dict details = py::reinterpret_borrow<py::dict>(info);
            if (!details.contains("return_value")) return;
            py::object stream = details["return_value"];
            if (!py::hasattr(stream, "get_extra_info")) return;
            py::object sock = stream.attr("get_extra_info")("socket");
            if (sock.is_none()) return;
            state->add_socket(sock.attr("fileno")().cast<int>());
        },
        py::name("trace"));
}

py::object deadline_error(const ExchangeDeadline& exchange, py::handle cause) {
    // The g format drops needless zeros: 30.0 reads as 30.
    py::str text = py::str("timed out: no complete answer within {:g} s").format(py::float_(exchange.seconds()));
    py::object error = py::module_::import("httpx").attr("ReadTimeout")(text);
    if (cause && !cause.is_none()) error.attr("__cause__") = cause;
    return error;
}

}  // namespace torvel
