// A time limit on one whole HTTP exchange.
//
// The HTTP libraries bound each connect, each read and each write on its own,
// so a server that sends a byte now and then keeps a request going for as long
// as it likes. An ExchangeDeadline bounds the exchange as a whole. The sockets
// that the exchange opens are handed to it (httpcore reports each new
// connection to the "trace" request extension, see tracer(); a connection of
// the standard library hands over its own socket with watch()), and a watcher
// thread that sleeps until the deadline shuts them down, which ends a read or
// write blocked on them at once.
//
// The watcher touches no interpreter object and needs no GIL. It keeps
// duplicates of the socket descriptors: shutting one down acts on the socket
// even after the library has closed its own descriptor, and a descriptor
// number that the system has meanwhile given to another file is never touched.
// Leaving the scope stops the watcher, joins it and closes the duplicates, so
// nothing outlives the call.
//
// One exchange at a time is current on a thread (the exchange is made on its
// caller's thread, and so are the library's requests); code that sees only a
// request, such as an httpx event hook, finds it with current().
//
//     torvel::ExchangeDeadline exchange;     // the clock starts
//     exchange.arm(600.0);                   // the bound, once known
//     ... send, with exchange.tracer() as the request's "trace" extension ...
//     if (exchange.expired()) ...            // the answer came too late, or
//                                            // what failed was cut off
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <thread>

namespace torvel {

namespace py = pybind11;

class ExchangeDeadline {
public:
    using Clock = std::chrono::steady_clock;

    ExchangeDeadline();
    ~ExchangeDeadline();
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    // The exchange of this thread that is under way, or nullptr.
    static ExchangeDeadline* current();

    // The exchange ends `seconds` after it began. The first call counts; a
    // value that is not a positive number (or is absurdly large) leaves it
    // unbounded, to the library's own handling of such a time-out.
    void arm(double seconds);
    // The same with the time-out as the HTTP library takes it: a real number,
    // or None for none. A value that is no number or too large for a float
    // leaves the exchange unbounded; the library refuses such a time-out
    // itself, with its own error.
    void arm(py::handle seconds);

    bool armed() const { return armed_; }
    double seconds() const { return seconds_; }

    // True once the deadline has passed: the watcher has cut the connections,
    // or is about to.
    bool expired() const;

    // Hands the socket with descriptor `fd` to the watch.
    void watch(int fd);

    // The callable for httpcore's "trace" request extension: it hands the
    // socket of every connection that the request opens to this exchange. It
    // stays harmless when it is called after the exchange has ended.
    py::object tracer() const;

private:
    struct State;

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
py::object deadline_error(const ExchangeDeadline& exchange, py::handle cause = py::handle());

}  // namespace torvel
