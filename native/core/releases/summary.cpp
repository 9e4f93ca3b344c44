// The one-line validation summary of a release: for each domain, how many
// KPIs of its latest results-history entry lie inside the product's target
// bounds, and which do not.
#include "releases.hpp"

#include <torvel/record_fields.hpp>

#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace torvel::releases {

namespace {

constexpr const char* kNoResults = "(no gate results recorded)";

bool domain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// Text of one history element; anything but text fails as a pattern search
// on it would.
std::string entry_text(py::handle element) {
    if (PyUnicode_Check(element.ptr())) return utf8(element);
    if (PyBytes_Check(element.ptr()) || PyByteArray_Check(element.ptr()))
        throw py::type_error("cannot use a string pattern on a bytes-like object");
    throw py::type_error("expected string or bytes-like object, got '" + type_name(element) + "'");
}

// The domain of an entry: the first "domain=<name>" field at the start of the
// entry or right after a "|", the name made of a-z, 0-9, "_", "+" and "-".
// Read from the written text: a field never holds a "|" of its own, and an
// escaped character begins with "%", where the name stops as it would at the
// character itself.
std::optional<std::string> domain_of(const std::string& entry) {
    constexpr std::string_view tag = "domain=";
    auto at = [&](size_t start) -> std::optional<std::string> {
        if (entry.compare(start, tag.size(), tag) != 0) return std::nullopt;
        size_t begin = start + tag.size(), end = begin;
        while (end < entry.size() && domain_char(entry[end])) ++end;
        if (end == begin) return std::nullopt;
        return entry.substr(begin, end - begin);
    };
    if (auto name = at(0)) return name;
    for (size_t bar = entry.find('|'); bar != std::string::npos; bar = entry.find('|', bar + 1))
        if (auto name = at(bar + 1)) return name;
    return std::nullopt;
}

struct Field {
    py::str key;      // trimmed and lower-cased
    py::str spelled;  // trimmed, as the entry spells it
    py::str value;    // trimmed
};

// The "key=value" fields of an entry in the order of their first occurrence;
// a repeated key takes the later value (and its spelling). The entry is cut
// at every "|" and each item at its first "=" before key and value are
// decoded, so a note that carries "|" or "=" stays one field of its own.
std::vector<Field> fields_of(const std::string& entry) {
    std::vector<Field> out;
    std::unordered_map<std::string, size_t> position;
    for (std::string_view piece : record_pieces(entry)) {
        auto item = record_item(piece);
        if (!item) continue;
        py::str spelled = py::str(item->key).attr("strip")();
        py::str key = spelled.attr("lower")();
        py::str value = py::str(item->value).attr("strip")();
        std::string k = utf8(key);
        if (auto found = position.find(k); found != position.end()) {
            out[found->second].spelled = spelled;
            out[found->second].value = value;
        } else {
            position.emplace(k, out.size());
            out.push_back({key, spelled, value});
        }
    }
    return out;
}

// float(value) by the interpreter's rules; nullopt when it raises ValueError
// or TypeError.
std::optional<double> number_or_nothing(py::handle value) {
    PyObject* number = PyNumber_Float(value.ptr());
    if (number == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw py::error_already_set();
    }
    double out = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return out;
}

// float(value); a value that is no number raises the interpreter's error.
double number(py::handle value) {
    PyObject* result = PyNumber_Float(value.ptr());
    if (result == nullptr) throw py::error_already_set();
    double out = PyFloat_AS_DOUBLE(result);
    Py_DECREF(result);
    return out;
}

// One bound of a KPI from the composed default prim: the first of these names
// that has a value. Targets are kept under "torvel:target:<kpi>_min" (looked
// up with the lower-cased key, then as the history spells the key), and the
// product model's derived targets under the plain "target_<kpi>_min" with the
// key as the KPI map spells it (then lower-cased).
std::optional<double> bound(py::handle prim, const Field& field, const char* side) {
    const std::string lower = utf8(field.key), spelled = utf8(field.spelled);
    const std::string names[] = {
        "torvel:target:" + lower + side,
        "torvel:target:" + spelled + side,
        "target_" + spelled + side,
        "target_" + lower + side,
    };
    for (size_t i = 0; i < std::size(names); ++i) {
        bool repeat = false;
        for (size_t j = 0; j < i; ++j) repeat = repeat || names[j] == names[i];
        if (repeat) continue;
        py::object attr = prim.attr("GetAttribute")(py::str(names[i]));
        if (!truthy(attr.attr("IsValid")()) || !truthy(attr.attr("HasValue")())) continue;
        return number(attr.attr("Get")());
    }
    return std::nullopt;
}

bool skipped_key(const std::string& key) {
    return key == "domain" || key == "timestamp" || starts_with(key, "override_") ||
           starts_with(key, "solver") || starts_with(key, "status");
}

}  // namespace

py::str build_validation_summary(py::handle stage, py::handle usda_path) {
    py::object prim = stage.attr("GetDefaultPrim")();
    if (prim.is_none() || !truthy(prim.attr("IsValid")())) return py::str(kNoResults);
    py::object history = prim.attr("GetAttribute")(py::str("resultsHistory"));
    if (!truthy(history.attr("IsValid")()) || !truthy(history.attr("HasValue")()))
        return py::str(kNoResults);
    py::list entries(history.attr("Get")());
    if (entries.empty()) return py::str(kNoResults);

    // The latest entry of each domain, domains in code-point order.
    std::map<std::string, std::string> latest;
    for (py::handle element : entries) {
        std::string entry = entry_text(element);
        if (auto domain = domain_of(entry)) latest[*domain] = std::move(entry);
    }

    std::vector<std::string> parts;
    for (const auto& [domain, entry] : latest) {
        size_t passed = 0, gated = 0;
        std::string failed;
        for (const Field& field : fields_of(entry)) {
            if (skipped_key(utf8(field.key))) continue;
            auto value = number_or_nothing(field.value);
            if (!value) continue;
            auto lower = bound(prim, field, "_min");
            auto upper = bound(prim, field, "_max");
            if (!lower && !upper) continue;
            ++gated;
            if ((!lower || *value >= *lower) && (!upper || *value <= *upper)) {
                ++passed;
            } else {
                if (!failed.empty()) failed += ", ";
                failed += utf8(field.key);
            }
        }
        if (gated == 0) continue;
        std::string part = domain + " " + std::to_string(passed) + "/" + std::to_string(gated) + " pass";
        if (!failed.empty()) part += " (" + failed + " FAIL)";
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return py::str(kNoResults);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " \u00b7 ";
        out += parts[i];
    }
    return py::str(out);
}

}  // namespace torvel::releases
