// One results-history entry: fields joined by "|", items "key=value".
//
// Every text that an entry takes from outside (the time and prefix it is
// handed, the local time and zone, KPI keys, the solver, extra items, override
// names and values, the fingerprint tag) is escaped (torvel/record_fields.hpp),
// so that no field can add a separator or an item of its own. KPI values are
// numbers written here and need no escape. An extra item never stands for
// an item the entry writes itself (a KPI, the solver, an override, the run
// tag, or a key that readers derive): it is left out.
#include "product_stage.hpp"

#include <torvel/record_fields.hpp>

#include <cmath>
#include <utility>
#include <vector>

namespace torvel::product_stage {

namespace {

std::string interp_format(double value, char code) {
    // The interpreter's own float formatting (nan/inf spelled its way, the
    // sign of a nan never shown).
    char* raw = PyOS_double_to_string(value, code, 6, 0, nullptr);
    if (raw == nullptr) throw py::error_already_set();
    std::string out(raw);
    PyMem_Free(raw);
    return out;
}

// key "=" str(value), both escaped.
py::str item(const std::string& key, py::handle value) {
    return py::str(record_item_text(key, utf8(py::str(value))));
}

// The history prefix: "domain=<name>" or "type=<name>", escaped as an item;
// a prefix without "=" as one keyless field.
py::str prefix_field(py::handle history_pfx) {
    const std::string text = utf8(history_pfx);
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return py::str(record_escape_key(text));
    return py::str(record_item_text(std::string_view(text).substr(0, eq),
                                    std::string_view(text).substr(eq + 1)));
}

}  // namespace

std::string kpi_number_text(double value) {
    double a = std::fabs(value);
    bool scientific = a >= 1e6 || (a > 0 && a < 0.001);
    return interp_format(value, scientific ? 'e' : 'f');
}

py::str build_history_entry(py::handle now, py::handle ts_dt, py::handle history_pfx, py::handle kpi_map,
                            py::handle kpis, py::handle solver, py::handle extra_meta, py::handle parameters,
                            py::handle provenance) {
    require_str(now, "now");
    require_str(history_pfx, "history_pfx");
    require_dict(kpi_map, "kpi_map");
    require_dict(kpis, "kpis");
    require_str(solver, "solver");
    require_dict(extra_meta, "extra_meta", true);
    require_dict(parameters, "parameters", true);
    require_dict(provenance, "provenance", true);

    // Keys of the items the entry writes itself, as readers compare keys (the
    // decoded text, lower-cased by str.lower(); the release summary also
    // strips white space around it). Readers keep the last item of a key, so
    // an extra item under one of these keys would replace a KPI value, the
    // solver or a field the reader derives; such an item is left out of the
    // entry.
    py::set own_keys;
    auto as_read = [](const py::str& key) { return key.attr("strip")().attr("lower")(); };
    auto own = [&](const py::str& key) { own_keys.add(as_read(key)); };
    // Readers make these from the time field and the entry itself, and derive
    // domain and type from each other.
    for (const char* key : {"timestamp", "raw", "domain", "type", "local", "tz"}) own(py::str(key));

    py::list head;
    // Positional: the time is the first field (keyless, so "=" is escaped in
    // it too), the prefix the second.
    head.append(py::str(record_escape_key(utf8(now))));
    head.append(prefix_field(history_pfx));
    {
        const std::string pfx = utf8(history_pfx);
        const size_t eq = pfx.find('=');
        if (eq != std::string::npos) own(py::str(pfx.substr(0, eq)));
    }
    py::object local_iso = state_get(kModule, "local_iso");
    py::object local_zone_name = state_get(kModule, "local_zone_name");
    head.append(item("local", local_iso(ts_dt)));
    head.append(item("tz", local_zone_name(ts_dt)));

    py::object to_float = py::module_::import("builtins").attr("float");
    for (py::handle key : py::list(py::reinterpret_borrow<py::object>(kpi_map))) {
        PyObject* found = PyDict_GetItemWithError(kpis.ptr(), key.ptr());  // borrowed
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object raw = py::reinterpret_borrow<py::object>(found);
        if (raw.is_none()) continue;
        double v = to_float(raw).cast<double>();
        py::str key_text(key);
        own(key_text);
        head.append(py::str(record_escape_key(utf8(key_text)) + "=" + kpi_number_text(v)));
    }

    if (PyUnicode_GET_LENGTH(solver.ptr()) > 0) {
        own(py::str("solver"));
        head.append(item("solver", solver));
    }

    // Extra items as (key text, value text); which of them stand is known
    // once the items after them are.
    std::vector<std::pair<py::str, py::str>> extras;
    if (!extra_meta.is_none()) {
        for (py::handle entry : py::list(extra_meta.attr("items")())) {
            extras.emplace_back(py::str(entry[py::int_(0)]), py::str(entry[py::int_(1)]));
        }
    }

    py::list tail;
    if (!parameters.is_none()) {
        for (py::handle entry : py::list(parameters.attr("items")())) {
            py::object snap = entry[py::int_(1)];
            if (!truthy(snap.attr("get")("override"))) continue;
            py::object value = snap[py::str("value")];
            py::str key_text("override_" + utf8(py::str(entry[py::int_(0)])));
            own(key_text);
            tail.append(item(utf8(key_text), value));
        }
    }

    if (!provenance.is_none() && PyDict_GET_SIZE(provenance.ptr()) > 0) {
        py::object fp = provenance.attr("get")("fingerprint");
        if (PyUnicode_Check(fp.ptr()) && truthy(fp.attr("startswith")("sha256:"))) {
            py::object cut = fp.attr("rsplit")(":", 1)[py::int_(-1)];
            own(py::str("run"));
            // The tag is the fingerprint's first 12 characters, escaped after the cut.
            tail.append(item("run", cut[py::slice(0, 12, 1)]));
        }
    }

    py::list& fields = head;
    for (const auto& [key, value] : extras) {
        if (own_keys.contains(as_read(key))) continue;
        fields.append(py::str(record_item_text(utf8(key), utf8(value))));
    }
    for (py::handle field : tail) fields.append(field);
    return py::str("|").attr("join")(fields);
}

}  // namespace torvel::product_stage
