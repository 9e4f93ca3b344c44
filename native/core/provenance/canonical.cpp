// Canonical JSON (the hashing form) and SHA-256 of bytes and files.
//
// The writer dispatches on exact built-in types first and appends into one
// reserved byte buffer; the output is ASCII only, so it becomes a compact
// (one byte per character) text object with a single copy.
#include "provenance.hpp"

#include <torvel/py_items.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace torvel::provenance {

namespace {

// ---------------------------------------------------------------- recursion

// One nesting level: the interpreter's own recursion accounting, so that a
// self-containing value ends in RecursionError instead of a stack overflow.
class Depth {
public:
    Depth() {
        if (Py_EnterRecursiveCall(" while encoding canonical JSON")) throw py::error_already_set();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

// Owned reference held for the duration of a container write: host code run
// while writing (a value's text form) may change the container itself.
struct Ref {
    PyObject* p;
    explicit Ref(PyObject* o) : p(o) { Py_XINCREF(p); }
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    Ref(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
};

py::object steal(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

void ensure_ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#else
    (void)s;
#endif
}

// ---------------------------------------------------------------- text

// Bytes 0x20..0x7E other than '"' and '\\' are written as they are.
struct EscapeTable {
    bool plain[256];
    constexpr EscapeTable() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    }
};
constexpr EscapeTable kEscape{};
constexpr char kHex[] = "0123456789abcdef";

inline void put_u16(std::string& out, unsigned v) {
    char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                   kHex[v & 0xF]};
    out.append(buf, 6);
}

void put_escaped(std::string& out, Py_UCS4 c) {
    switch (c) {
        case '"': out.append("\\\"", 2); return;
        case '\\': out.append("\\\\", 2); return;
        case '\b': out.append("\\b", 2); return;
        case '\f': out.append("\\f", 2); return;
        case '\n': out.append("\\n", 2); return;
        case '\r': out.append("\\r", 2); return;
        case '\t': out.append("\\t", 2); return;
        default: break;
    }
    if (c > 0xFFFF) {
        Py_UCS4 v = c - 0x10000;
        put_u16(out, 0xD800 | ((v >> 10) & 0x3FF));
        put_u16(out, 0xDC00 | (v & 0x3FF));
    } else {
        put_u16(out, c);
    }
}

// A JSON string literal of a text object, non-ASCII escaped.
void put_string(std::string& out, PyObject* s) {
    ensure_ready(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    out.push_back('"');
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto* p = static_cast<const unsigned char*>(data);
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (kEscape.plain[p[i]]) continue;
            out.append(reinterpret_cast<const char*>(p + start), static_cast<size_t>(i - start));
            put_escaped(out, p[i]);
            start = i + 1;
        }
        out.append(reinterpret_cast<const char*>(p + start), static_cast<size_t>(n - start));
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c < 256 && kEscape.plain[c]) out.push_back(static_cast<char>(c));
            else put_escaped(out, c);
        }
    }
    out.push_back('"');
}

// The JSON string of str(obj).
void put_text_form(std::string& out, PyObject* obj) {
    py::object text = steal(PyObject_Str(obj));
    put_string(out, text.ptr());
}

// ---------------------------------------------------------------- numbers

// An integer's decimal digits, from its value: a subclass's own text form
// (its __str__ or __repr__) never reaches the output.
void put_int(std::string& out, PyObject* obj) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, static_cast<size_t>(r.ptr - buf));
        return;
    }
    // The built-in integer's own conversion, whatever the value's type.
    py::object text = steal(PyLong_Type.tp_repr(obj));
    out += utf8(text);
}

// Fixed point with six decimals, trailing zeros and a bare "." dropped;
// zero (either sign) is "0"; NaN and the infinities are nan, inf, -inf.
void put_float(std::string& out, double x) {
    if (x == 0.0) {
        out.push_back('0');
        return;
    }
    if (std::isnan(x)) {
        out.append("nan", 3);
        return;
    }
    if (std::isinf(x)) {
        if (x < 0) out.append("-inf", 4);
        else out.append("inf", 3);
        return;
    }
    // The largest double has 309 integer digits; sign, point and six decimals.
    char buf[330];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 6);
    char* end = r.ptr;
    while (end[-1] == '0') --end;
    if (end[-1] == '.') --end;
    out.append(buf, static_cast<size_t>(end - buf));
}

// ---------------------------------------------------------------- writer

py::object normalise(PyObject* obj);

struct Entry {
    PyObject* key;
    PyObject* value;
};

class Writer {
public:
    // True for the canonical text (_canonical_json), false for _emit: the
    // canonical text of a value equals the _emit text of its normalised form.
    explicit Writer(bool canonical) : canonical_(canonical) {}

    std::string out;

    void write(PyObject* obj) {
        if (obj == Py_None) { out.append("null", 4); return; }
        if (obj == Py_True) { out.append("true", 4); return; }
        if (obj == Py_False) { out.append("false", 5); return; }
        PyTypeObject* t = Py_TYPE(obj);
        if (t == &PyUnicode_Type) { put_string(out, obj); return; }
        if (t == &PyFloat_Type) { put_float(out, PyFloat_AS_DOUBLE(obj)); return; }
        if (t == &PyLong_Type) { put_int(out, obj); return; }
        if (t == &PyDict_Type) { write_dict(obj); return; }
        if (t == &PyList_Type) {
            if (canonical_) {
                // The normaliser copies a list before it reads the elements;
                // so does the canonical text, or a value whose text form
                // changes its own list would give another text.
                py::object copy = steal(PyList_GetSlice(obj, 0, PY_SSIZE_T_MAX));
                write_list(copy.ptr());
            } else {
                write_list(obj);
            }
            return;
        }
        if (t == &PyTuple_Type) { write_tuple(obj); return; }
        // Subclasses of the built-in kinds, then every other value.
        if (PyLong_Check(obj)) { put_int(out, obj); return; }
        if (PyFloat_Check(obj)) { put_float(out, PyFloat_AS_DOUBLE(obj)); return; }
        if (PyUnicode_Check(obj)) { put_string(out, obj); return; }
        if (PyDict_Check(obj)) { write_dict_subclass(obj); return; }
        if (PyList_Check(obj) || PyTuple_Check(obj)) {
            // A subclass is read through its own iteration, as the
            // normaliser reads it; the copy is this write's own.
            py::object copy = steal(PySequence_List(obj));
            write_list(copy.ptr());
            return;
        }
        put_text_form(out, obj);
    }

private:
    const bool canonical_;

    // A mapping subclass: its items() may answer anything (checked pairs
    // only) and may repeat a key.
    void write_dict_subclass(PyObject* dict) {
        if (canonical_) {
            // As the normaliser sees it: a plain mapping, the last of
            // repeated keys kept.
            py::object plain = normalise(dict);
            write_dict(plain.ptr());
            return;
        }
        write_dict(dict);
    }

    // Entry buffers reused per nesting level across the whole write.
    // A deque: growing it never moves the buffers of the levels in use.
    std::deque<std::vector<Entry>> levels_;
    size_t depth_ = 0;

    void write_list(PyObject* list) {
        Depth guard;
        out.push_back('[');
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            if (i) out.push_back(',');
            Ref item(PyList_GET_ITEM(list, i));
            write(item.p);
        }
        out.push_back(']');
    }

    void write_tuple(PyObject* tuple) {
        Depth guard;
        out.push_back('[');
        const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out.push_back(',');
            write(PyTuple_GET_ITEM(tuple, i));
        }
        out.push_back(']');
    }

    static bool text_less(PyObject* a, PyObject* b) {
        if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
            const Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
            int c = std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b),
                                static_cast<size_t>(std::min(la, lb)));
            return c != 0 ? c < 0 : la < lb;
        }
        return PyUnicode_Compare(a, b) < 0;
    }

    void write_dict(PyObject* dict) {
        Depth guard;
        if (levels_.size() <= depth_) levels_.emplace_back();
        const size_t level = depth_;
        // The entries are owned references while they are written: host code
        // run during the write (a value's text form) may change the mapping.
        struct Release {
            std::vector<Entry>& entries;
            ~Release() {
                for (const Entry& e : entries) {
                    Py_DECREF(e.key);
                    Py_DECREF(e.value);
                }
                entries.clear();
            }
        };
        std::vector<Entry>& entries = levels_[level];
        entries.clear();
        Release release{entries};
        bool all_text = true;
        if (PyDict_CheckExact(dict)) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
            while (PyDict_Next(dict, &pos, &key, &value)) {
                Py_INCREF(key);
                Py_INCREF(value);
                entries.push_back({key, value});
                if (!PyUnicode_CheckExact(key)) all_text = false;
            }
        } else {
            // Pairs of items(), checked; sorted as the interpreter sorts
            // pairs, since a key may come more than once.
            for (auto& [key, value] : mapping_items(dict))
                entries.push_back({key.release().ptr(), value.release().ptr()});
            all_text = false;
        }
        const size_t n = entries.size();
        if (n == 0) {
            out.append("{}", 2);
            return;
        }
        if (n > 1) {
            if (all_text) {
                for (const Entry& e : entries) ensure_ready(e.key);
                std::sort(entries.begin(), entries.end(),
                          [](const Entry& a, const Entry& b) { return text_less(a.key, b.key); });
            } else {
                // The interpreter's own ordering of the (key, value) pairs,
                // with its TypeError for keys that cannot be compared. The
                // list and its tuples are this write's own: the comparisons
                // cannot reach them.
                py::list pairs(static_cast<Py_ssize_t>(n));
                for (size_t i = 0; i < n; ++i) {
                    PyObject* pair = PyTuple_Pack(2, entries[i].key, entries[i].value);
                    if (pair == nullptr) throw py::error_already_set();
                    PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(i), pair);
                }
                if (PyList_Sort(pairs.ptr()) < 0) throw py::error_already_set();
                for (size_t i = 0; i < n; ++i) {
                    PyObject* pair = PyList_GET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(i));
                    PyObject* key = PyTuple_GET_ITEM(pair, 0);
                    PyObject* value = PyTuple_GET_ITEM(pair, 1);
                    Py_INCREF(key);
                    Py_INCREF(value);
                    Py_DECREF(entries[i].key);
                    Py_DECREF(entries[i].value);
                    entries[i] = {key, value};
                }
            }
        }
        // Nested mappings use the next level's buffer.
        ++depth_;
        struct Back {
            size_t& d;
            ~Back() { --d; }
        } back{depth_};
        out.push_back('{');
        for (size_t i = 0; i < n; ++i) {
            if (i) out.push_back(',');
            const Entry& e = entries[i];
            if (PyUnicode_Check(e.key)) put_string(out, e.key);
            else put_text_form(out, e.key);
            out.push_back(':');
            write(e.value);
        }
        out.push_back('}');
    }
};

py::object ascii_text(const std::string& s) {
    PyObject* u = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
    if (u == nullptr) throw py::error_already_set();
    std::memcpy(PyUnicode_1BYTE_DATA(u), s.data(), s.size());
    return py::reinterpret_steal<py::object>(u);
}

py::object write_text(py::handle obj, bool canonical) {
    Writer w(canonical);
    w.out.reserve(256);
    w.write(obj.ptr());
    return ascii_text(w.out);
}

// ---------------------------------------------------------------- normalising

py::object normalise(PyObject* obj) {
    if (obj == Py_None || PyBool_Check(obj) || PyLong_Check(obj) || PyUnicode_Check(obj) ||
        PyFloat_Check(obj))
        return py::reinterpret_borrow<py::object>(obj);
    if (PyDict_Check(obj)) {
        Depth guard;
        // Owned pairs (a subclass's items() checked): normalising a value may
        // run host code that changes the mapping.
        py::dict result;
        for (auto& [key, value] : mapping_items(obj)) {
            py::object plain = normalise(value.ptr());
            if (PyDict_SetItem(result.ptr(), key.ptr(), plain.ptr()) < 0) throw py::error_already_set();
        }
        return std::move(result);
    }
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        Depth guard;
        // A list is copied first: normalising an element may run host code
        // that changes the list.
        py::object seq = PyTuple_CheckExact(obj) ? py::reinterpret_borrow<py::object>(obj)
                                                 : steal(PySequence_List(obj));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        py::list result(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object value = normalise(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            PyList_SET_ITEM(result.ptr(), i, value.release().ptr());
        }
        return std::move(result);
    }
    return steal(PyObject_Str(obj));
}

py::object sha256_constructor() {
    // Leaked on purpose: never destroyed after the interpreter has finalised.
    static py::object* ctor = new py::object(import_attr("hashlib", "sha256"));
    return *ctor;
}

}  // namespace

py::object canonical_json(py::handle obj) {
    // Normalising and writing in one pass gives the same text as writing the
    // normalised value: every value the normaliser turns into text is written
    // as the JSON string of that same text, subclasses of lists and tuples are
    // read through their own iteration by both, and a mapping subclass is
    // normalised before it is written.
    return write_text(obj, /*canonical=*/true);
}

py::object canonicalise(py::handle obj) { return normalise(obj.ptr()); }

py::object emit(py::handle obj) { return write_text(obj, /*canonical=*/false); }

py::object sha256_hex(py::handle data) {
    require_exact(data, reinterpret_cast<PyObject*>(&PyBytes_Type), "data");
    return sha256_constructor()(data).attr("hexdigest")();
}

py::object sha256_file(py::handle path) {
    py::object read_bytes = path.attr("read_bytes");
    py::object data;
    try {
        data = read_bytes();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
    return sha256_hex(data);
}

}  // namespace torvel::provenance
