// Physical core count: what lscpu states (cores per socket, added up over
// the clusters it lists, times the largest socket count), else the logical
// processors divided by the threads per core. Never below 1, never above the
// logical count.
#include "host_fit.hpp"

namespace torvel::host_fit {

namespace {

constexpr const char* kCoresLabel = "Core(s) per socket";
constexpr const char* kSocketsLabel = "Socket(s)";
constexpr const char* kThreadsLabel = "Thread(s) per core";

// The value of a "label: value" line: every digit after the first colon (the
// whole line when there is none) read together as one decimal integer;
// nothing when no digit is left (a socket count printed as a dash).
std::optional<py::object> labelled_value(const std::string& line) {
    auto colon = line.find(':');
    std::string digits;
    for (size_t i = colon == std::string::npos ? 0 : colon + 1; i < line.size(); ++i)
        if (line[i] >= '0' && line[i] <= '9') digits.push_back(line[i]);
    if (digits.empty()) return std::nullopt;
    PyObject* value = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

std::vector<std::string> lines_of(py::handle text) {
    std::vector<std::string> out;
    for (py::handle line : text.attr("splitlines")()) out.push_back(utf8(line));
    return out;
}

bool contains(const std::string& line, const char* label) { return line.find(label) != std::string::npos; }

py::object lscpu_text() {
    auto done = run_probe_program({"lscpu"});
    if (!done) return py::none();
    return done->attr("stdout");
}

py::object cores_from_lscpu() {
    py::object text = attr("_lscpu_text")();
    if (text.is_none()) return py::none();
    std::vector<py::object> cores;
    std::optional<py::object> sockets;
    for (const auto& line : lines_of(text)) {
        if (contains(line, kCoresLabel)) {
            if (auto v = labelled_value(line)) cores.push_back(*v);
        } else if (contains(line, kSocketsLabel)) {
            if (auto v = labelled_value(line); v && (!sockets || less(*sockets, *v))) sockets = *v;
        }
    }
    if (cores.empty()) return py::none();
    py::object total = py::int_(0);
    for (const auto& c : cores) total = add(total, c);
    total = mul(total, sockets ? *sockets : py::int_(1));
    if (less(total, py::int_(1))) return py::none();
    return total;
}

py::object threads_per_core() {
    py::object text = attr("_lscpu_text")();
    if (text.is_none()) return py::int_(1);
    py::object best = py::int_(0);
    for (const auto& line : lines_of(text)) {
        if (!contains(line, kThreadsLabel)) continue;
        if (auto v = labelled_value(line); v && less(best, *v)) best = *v;
    }
    if (!less(py::int_(0), best)) return py::int_(1);
    return best;
}

py::object physical_cores() {
    py::object count = py::module_::import("os").attr("cpu_count")();
    py::object logical = count.is_none() || !truthy(count) ? py::object(py::int_(1)) : count;
    py::object reported = attr("_cores_from_lscpu")();
    py::object one = py::int_(1);
    py::object answer;
    if (!reported.is_none()) {
        answer = less(logical, reported) ? logical : reported;
    } else {
        answer = floordiv(logical, attr("_threads_per_core")());
    }
    return less(answer, one) ? one : answer;
}

}  // namespace

void bind_cores(py::module_& m) {
    m.def("physical_cores", &physical_cores,
          "Physical cores that can each take one process of a parallel run (at least 1).");
    m.def("_lscpu_text", &lscpu_text, "What lscpu printed, or None when it cannot run or times out.");
    m.def("_cores_from_lscpu", &cores_from_lscpu,
          "The physical core count that lscpu states, or None when it states none.");
    m.def("_threads_per_core", &threads_per_core, "The largest thread count per core that lscpu states, at least 1.");
}

}  // namespace torvel::host_fit
