// One byte-weighted, never-falling percentage for a whole pull, from the
// client's per-layer progress lines.
#include "container_tools.hpp"

#include <torvel/pyobj.hpp>

namespace torvel::container_tools {

namespace {

constexpr const char* kBytesPattern = R"((\d+(?:\.\d+)?)\s*([KMG]?B)\s*/\s*(\d+(?:\.\d+)?)\s*([KMG]?B))";
constexpr const char* kPercentPattern = R"((\d{1,3}(?:\.\d+)?)%)";
constexpr const char* kLayerPattern =
    R"(^(\S+):\s+(?:Downloading|Extracting|Verifying|Download complete|Pull complete|Waiting|Already exists|Pulling fs layer))";

py::object compile(const char* pattern) {
    return py::module_::import("re").attr("compile")(pattern);
}

// Leaked on purpose: never destroyed after the interpreter has finalised.
const py::object& percent_re() {
    static py::object* re = new py::object(compile(kPercentPattern));
    return *re;
}
const py::object& bytes_re() {
    static py::object* re = new py::object(compile(kBytesPattern));
    return *re;
}

py::dict unit_table() {
    py::dict scale;
    scale["B"] = 1.0;
    scale["KB"] = 1e3;
    scale["MB"] = 1e6;
    scale["GB"] = 1e9;
    return scale;
}

double scale_of(py::handle scale, py::handle unit) {
    py::object m = py::reinterpret_borrow<py::object>(scale).attr("get")(unit, 1.0);
    return to_float(m).cast<double>();
}

// The first byte pair in `line`, as `pattern.search(line)` finds it (`pattern`
// is the compiled byte-pair pattern), or None.
//
// The pattern's own search tries every position of the line, and from each
// digit it reads the whole run of digits that follows before giving up: a
// long run of digits costs time in the square of its length. Here each
// position is looked at a bounded number of times. A pair can only start at
// a digit, and only at the first digit of a run: every part of the pattern
// that follows a number needs something other than a digit, so a number is
// always the whole run of digits (and the whole fraction), and a start inside
// a run would match only if the start of the run matched too. From the start
// of each run the match, if there is one, is followed here without going back
// (each part takes as much as it can, and taking less never helps); the
// match found is then taken by the pattern itself at that place, so its
// groups are the pattern's own.
py::object first_byte_pair(py::handle pattern, py::handle line) {
    PyObject* text = line.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
#endif
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return PyUnicode_READ(kind, data, i); };
    // \d and \s of a str pattern.
    auto digit = [&](Py_ssize_t i) { return i < n && Py_UNICODE_ISDECIMAL(at(i)); };
    auto blank = [&](Py_ssize_t i) { return i < n && Py_UNICODE_ISSPACE(at(i)); };
    auto is = [&](Py_ssize_t i, Py_UCS4 c) { return i < n && at(i) == c; };

    auto blanks = [&](Py_ssize_t& i) {
        while (blank(i)) ++i;
    };
    // \d+(?:\.\d+)?
    auto number = [&](Py_ssize_t& i) {
        if (!digit(i)) return false;
        while (digit(i)) ++i;
        if (is(i, '.') && digit(i + 1)) {
            i += 1;
            while (digit(i)) ++i;
        }
        return true;
    };
    // [KMG]?B
    auto unit = [&](Py_ssize_t& i) {
        if (is(i, 'K') || is(i, 'M') || is(i, 'G')) ++i;
        if (!is(i, 'B')) return false;
        ++i;
        return true;
    };
    auto pair_at = [&](Py_ssize_t i) {
        if (!number(i)) return false;
        blanks(i);
        if (!unit(i)) return false;
        blanks(i);
        if (!is(i, '/')) return false;
        ++i;
        blanks(i);
        if (!number(i)) return false;
        blanks(i);
        return unit(i);
    };

    Py_ssize_t i = 0;
    while (i < n) {
        if (!digit(i)) {
            ++i;
            continue;
        }
        if (pair_at(i)) {
            py::object match = pattern.attr("match")(line, i);
            if (!match.is_none()) return match;
        }
        while (digit(i)) ++i;
    }
    return py::none();
}

// done and total of a byte-pair match, in bytes.
std::pair<double, double> byte_pair(py::handle match, py::handle scale) {
    double done = to_float(match.attr("group")(1)).cast<double>() * scale_of(scale, match.attr("group")(2));
    double total = to_float(match.attr("group")(3)).cast<double>() * scale_of(scale, match.attr("group")(4));
    return {done, total};
}

std::optional<double> pull_percent_of(py::handle line, py::handle scale) {
    py::object pct = percent_re().attr("search")(line);
    if (!pct.is_none()) return std::min(to_float(pct.attr("group")(1)).cast<double>(), 100.0);
    py::object pair = first_byte_pair(bytes_re(), line);
    if (pair.is_none()) return std::nullopt;
    auto [done, total] = byte_pair(pair, scale);
    if (total > 0) return std::min(100.0 * done / total, 100.0);
    return std::nullopt;
}

py::object pull_percent(py::object line) {
    require_str(line, "line");
    static py::dict* scale = new py::dict(unit_table());
    auto p = pull_percent_of(line, *scale);
    if (!p) return py::none();
    return py::float_(*p);
}

// Raises _shown to `value` when that is higher; returns _shown.
py::object raise_shown(py::handle self, double value) {
    double shown = to_float(self.attr("_shown")).cast<double>();
    if (value > shown) {
        shown = value;
        self.attr("_shown") = py::float_(shown);
    }
    return self.attr("_shown");
}

void layer_progress_init(py::object self) {
    self.attr("_layers") = py::dict();
    self.attr("_shown") = py::float_(0.0);
}

py::object layer_progress_feed(py::object self, py::object line) {
    require_str(line, "line");
    py::object scale = self.attr("_SCALE");
    py::object layer = attr("_LAYER_LINE").attr("match")(line);
    if (layer.is_none()) {
        auto p = pull_percent_of(line, scale);
        if (!p) return py::none();
        return raise_shown(self, *p);
    }

    py::object layer_id = layer.attr("group")(1);
    py::dict layers = self.attr("_layers");
    py::object pair = first_byte_pair(self.attr("_BYTES"), line);
    if (!pair.is_none()) {
        auto [done, total] = byte_pair(pair, scale);
        if (!layers.contains(layer_id)) {
            py::list fresh;
            fresh.append(py::float_(0.0));
            fresh.append(py::float_(0.0));
            layers[layer_id] = fresh;
        }
        py::list entry = layers[layer_id];
        if (done > to_float(entry[0]).cast<double>()) entry[0] = py::float_(done);
        if (total > to_float(entry[1]).cast<double>()) entry[1] = py::float_(total);
    } else if (line.attr("lower")().contains(py::str("complete"))) {
        if (layers.contains(layer_id)) {
            py::list entry = layers[layer_id];
            entry[0] = entry[1];
        }
    }

    // Sums taken in the table's order, as the record of each layer came in.
    int sized = 0;
    double done_sum = 0.0;
    double total_sum = 0.0;
    for (auto item : layers) {
        py::list entry = py::reinterpret_borrow<py::list>(item.second);
        double total = to_float(entry[1]).cast<double>();
        if (!(total > 0)) continue;
        ++sized;
        done_sum += to_float(entry[0]).cast<double>();
        total_sum += total;
    }
    if (sized < 2) return py::none();
    return raise_shown(self, 100.0 * done_sum / total_sum);
}

}  // namespace

void bind_progress(py::module_& m) {
    m.def("_pull_percent", &pull_percent, py::arg("line"),
          "Percent carried by one output line of a pull, or None.");

    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::dict ns;
    ns["__module__"] = py::str(kModule);
    ns["__doc__"] = py::str("Byte-weighted progress of one pull over all of its layers; never goes down.");
    ns["_SCALE"] = unit_table();
    ns["_BYTES"] = compile(kBytesPattern);
    py::object cls = type("_LayerProgress", py::tuple(), ns);
    // pybind11 treats a function named __init__ as a constructor of its own
    // classes, so the initialiser carries another name.
    cls.attr("__init__") = py::cpp_function(&layer_progress_init, py::name("_init"),
                                            py::is_method(cls));
    cls.attr("feed") = py::cpp_function(&layer_progress_feed, py::name("feed"), py::is_method(cls),
                                        py::arg("line"),
                                        "Feed one output line; the aggregate percent or None.");
    m.attr("_LayerProgress") = cls;
}

void bind_constants(py::module_& m) {
    m.attr("_LAYER_LINE") = compile(kLayerPattern);
    m.attr("_ANSI") = compile(R"(\x1b\[[0-9;?]*[A-Za-z])");
    py::object pty = py::none();
    try {
        pty = py::module_::import("pty");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("_HAVE_PTY") = py::bool_(!pty.is_none());
    m.attr("pty") = pty;
    // The watch loop's wake-up period and the wait for the reader after a
    // kill, in seconds.
    m.attr("_WATCH_INTERVAL") = py::float_(1.0);
    m.attr("_STALL_GRACE") = py::float_(5.0);
}

}  // namespace torvel::container_tools
