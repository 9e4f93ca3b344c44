// Reading a product's default prim into the flat product spec.
#include "product_stage.hpp"

#include <array>
#include <vector>

namespace torvel::product_stage {

namespace {

// A "name:..." split: namespace word (second segment) and short name (last).
struct Split {
    std::string_view ns;
    std::string_view short_name;
};

Split split_name(std::string_view name) {
    auto first = name.find(':');
    auto second = name.find(':', first + 1);
    std::string_view ns = name.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                : second - first - 1);
    return {ns, name.substr(name.rfind(':') + 1)};
}

std::string flatten(std::string_view name) {
    std::string out(name);
    for (auto& c : out)
        if (c == ':') c = '_';
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// isinstance(value, (int, float)): booleans count as integers.
bool is_number(py::handle value) {
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

py::object call_method(py::handle obj, PyObject* name) {
    PyObject* out = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// obj.<name>() for many objects of one class: the function is taken from the
// class once and called with the object, as the bound call would do, without
// building a bound method for every object. An object of another class, or a
// class attribute that is no plain method, takes the ordinary call.
class NoArgMethod {
public:
    explicit NoArgMethod(const char* name) : name_(PyUnicode_InternFromString(name)) {
        if (name_ == nullptr) throw py::error_already_set();
    }
    ~NoArgMethod() { Py_XDECREF(name_); }
    NoArgMethod(const NoArgMethod&) = delete;
    NoArgMethod& operator=(const NoArgMethod&) = delete;

    py::object operator()(py::handle obj) {
        PyTypeObject* type = Py_TYPE(obj.ptr());
        if (type != type_) bind(type);
        if (!fn_) return call_method(obj, name_);
        PyObject* args[] = {obj.ptr()};
        PyObject* out = PyObject_Vectorcall(fn_.ptr(), args, 1, nullptr);
        if (out == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    }

private:
    void bind(PyTypeObject* type) {
        type_ = type;
        fn_ = py::object();
        // Only the class's own function objects bind their instance as the
        // first argument; descriptors of other kinds keep their own rules.
        PyObject* found = _PyType_Lookup(type, name_);  // borrowed
        if (found == nullptr || !(PyFunction_Check(found) || is_extension_function(found))) return;
        fn_ = py::reinterpret_borrow<py::object>(found);
    }
    static bool is_extension_function(PyObject* fn) {
        // The bindings' own function type (Boost.Python.function).
        return std::string_view(Py_TYPE(fn)->tp_name) == "Boost.Python.function";
    }

    PyObject* name_;
    PyTypeObject* type_ = nullptr;
    py::object fn_;
};

void set_default(py::dict& d, py::handle key, py::handle value) {
    if (PyDict_SetDefault(d.ptr(), key.ptr(), value.ptr()) == nullptr) throw py::error_already_set();
}

py::object design_pattern() {
    // Leaked on purpose: a constant that must outlive interpreter finalisation.
    static py::object* pattern = new py::object(py::module_::import("re").attr("compile")(
        R"(^\s*(?:double|int|float|string|bool)\s+([A-Za-z0-9_:]+)\s*=)",
        py::module_::import("re").attr("MULTILINE")));
    return *pattern;
}

}  // namespace

py::dict scan_prim_attributes(py::handle prim) {
    py::dict result;
    struct Candidate {
        py::object key;
        py::object value;
    };
    // Buckets by namespace priority: current, target, product.
    std::array<std::vector<Candidate>, 3> buckets;
    std::vector<std::pair<py::object, py::object>> plain;

    NoArgMethod get("Get");
    NoArgMethod get_name("GetName");
    NoArgMethod has_value("HasValue");
    for (py::handle attr : prim.attr("GetAttributes")()) {
        // Get() gives None exactly when there is no value at the default time;
        // HasValue is asked only then (time samples alone count as a value).
        py::object value = get(attr);
        if (value.is_none() && !truthy(has_value(attr))) continue;
        py::object name = get_name(attr);
        std::string text = utf8(name);
        if (text.find(':') == std::string::npos) {
            plain.emplace_back(std::move(name), std::move(value));
            continue;
        }
        Split s = split_name(text);
        py::str short_name(std::string(s.short_name));
        if (s.ns == "current") {
            buckets[0].push_back({short_name, value});
        } else if (s.ns == "target") {
            buckets[1].push_back({short_name, value});
            buckets[1].push_back({py::str("target_" + std::string(s.short_name)), value});
        } else if (s.ns == "product") {
            buckets[2].push_back({short_name, value});
        } else {
            result[py::str(flatten(text))] = value;
        }
    }
    for (auto& bucket : buckets)
        for (auto& c : bucket) set_default(result, c.key, c.value);
    for (auto& [name, value] : plain) set_default(result, name, value);

    // Target ranges from tolerances.
    py::dict synth;
    py::list keys(result.attr("keys")());
    for (py::handle key : keys) {
        std::string k = utf8(key);
        if (!ends_with(k, "_tol") && !ends_with(k, "_tolerance")) continue;
        std::string kpi;
        if (k.rfind("target_", 0) == 0) {
            kpi = k.substr(7);
        } else {
            auto at = k.rfind('_');
            kpi = k.substr(0, at);
        }
        if (ends_with(kpi, "_tol"))
            kpi.resize(kpi.size() - 4);
        else if (ends_with(kpi, "_tolerance"))
            kpi.resize(kpi.size() - 10);
        if (kpi.empty()) continue;
        py::str target_key("target_" + kpi);
        PyObject* found = PyDict_GetItemWithError(result.ptr(), target_key.ptr());  // borrowed
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object target = py::reinterpret_borrow<py::object>(found);
        py::object tol = result[key];
        if (!is_number(target) || !is_number(tol)) continue;
        double t = as_double(target);
        double d = as_double(tol);
        synth[py::str("target_" + kpi + "_min")] = py::float_(t - d);
        synth[py::str("target_" + kpi + "_nominal")] = py::float_(t);
        synth[py::str("target_" + kpi + "_max")] = py::float_(t + d);
    }
    for (auto item : synth) set_default(result, item.first, item.second);
    return result;
}

py::set design_intent_keys(py::handle usda_path) {
    py::set keys;
    py::object path = make_path(usda_path);
    py::object layer_file = path_join(path_join(path.attr("parent"), "layers"), "design_intent.usda");
    py::object scan = truthy(layer_file.attr("is_file")()) ? layer_file : path;
    if (!truthy(scan.attr("is_file")())) return keys;
    py::object text;
    try {
        text = scan.attr("read_text")(py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& e) {
        // Unreadable, or not text at all (a crate-format root): no keys.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeDecodeError)) return keys;
        throw;
    }
    constexpr std::string_view kProduct = "torvel:product:";
    for (py::handle match : design_pattern().attr("findall")(text)) {
        std::string name = utf8(match);
        if (name.rfind(kProduct, 0) == 0) {
            keys.add(py::str(name.substr(name.rfind(':') + 1)));
        } else if (name.find(':') == std::string::npos) {
            keys.add(match);
        }
    }
    return keys;
}

py::dict load_product(py::handle usda_path) {
    py::object path = make_path(usda_path);
    py::str text(path);
    py::object stage = usd().attr("Stage").attr("Open")(text);
    py::object prim = stage.attr("GetDefaultPrim")();
    if (!truthy(prim)) return py::dict();
    py::dict spec = scan_prim_attributes(prim);
    spec["usd_file"] = text;
    spec["_design_keys"] = design_intent_keys(path);
    return spec;
}

py::str product_name_from_path(py::handle usda_path) {
    return py::str(make_path(usda_path).attr("parent").attr("name"));
}

}  // namespace torvel::product_stage
