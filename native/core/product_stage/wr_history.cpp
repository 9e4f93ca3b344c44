// Results history: reading the entries of the result layers into records,
// and trimming or wiping the history of the prototype layer.
//
// An entry is split first (at every "|", an item at its first "=") and its
// pieces decoded after (torvel/record_fields.hpp), so a "|" or "=" that a note
// carried reads back as part of that note.
#include "writer.hpp"

#include <torvel/record_fields.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

namespace torvel::product_stage {

namespace {

// Compiled patterns of the interpreter's `re` (its \d counts every decimal
// digit, as the history texts are read elsewhere). Leaked on purpose.
py::object& pattern(const char* which) {
    // All three patterns are compiled on the first call, whichever is asked for, and reused
    // afterwards. A name other than the first two compared below gets compact_date.
    static py::object* legacy_time = new py::object(
        import_attr("re", "compile")(R"(^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2}))"));
    static py::object* iso_date = new py::object(import_attr("re", "compile")(R"(^(\d{4}-\d{2}-\d{2}))"));
    static py::object* compact_date =
        new py::object(import_attr("re", "compile")(R"(^(\d{4})(\d{2})(\d{2}))"));
    std::string w(which);
    if (w == "legacy_time") return *legacy_time;
    if (w == "iso_date") return *iso_date;
    return *compact_date;
}

// ---------------------------------------------------------------- reading

py::list gather_entries(py::handle usda_path) {
    py::list texts;
    py::object stage = usd().attr("Stage").attr("Open")(py::str(fspath(usda_path)));
    // Stays None when the stage has no default prim, which skips the layer loop and leaves only
    // the fallback below.
    py::object prim_path = py::none();
    if (!stage.is_none() && truthy(stage)) {
        py::object prim = stage.attr("GetDefaultPrim")();
        if (truthy(prim)) prim_path = prim.attr("GetPath")();
        if (!prim_path.is_none()) {
            // Prototype entries are collected before benchmark ones. The stable sort in
            // load_product_history keeps that order for entries of equal time.
            for (const char* name : {"prototype", "benchmark"}) {
                py::object layer = find_layer_by_name(stage, name);
                if (layer.is_none() || !truthy(layer)) continue;
                py::object prim_spec = layer.attr("GetPrimAtPath")(prim_path);
                if (prim_spec.is_none() || !truthy(prim_spec)) continue;
                py::object spec = attr_spec(prim_spec, "resultsHistory");
                if (spec.is_none() || !truthy(spec)) continue;
                py::object stored = spec.attr("default");
                if (stored.is_none() || !truthy(stored)) continue;
                for (py::handle e : stored) texts.append(e);
            }
        }
    }
    // The composed value is read only when neither layer gave an entry, so the same entry is not
    // collected once from its layer and again from the stage.
    if (py::len(texts) == 0) {
        py::dict spec = load_product(usda_path);
        py::object stored = spec.attr("get")("resultsHistory");
        if (!stored.is_none())
            for (py::handle e : stored) texts.append(e);
    }
    return texts;
}

// float(text), or nothing when the interpreter refuses it.
std::optional<py::object> number_of(py::handle text) {
    PyObject* f = PyFloat_FromString(text.ptr());
    if (f == nullptr) {
        // The Python error must be cleared here, or it would still be pending when the next
        // interpreter call runs.
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(f);
}

// Turns one entry into a dict. For example "T|domain=thermal|Mass=1.5" gives timestamp "T", domain
// "thermal", type "simulated:thermal" and mass 1.5, with the untouched entry under "raw".
py::dict parse_entry(py::handle entry) {
    py::dict rec;
    const std::string text = utf8(py::str(entry));
    rec["raw"] = entry;
    const auto pieces = record_pieces(text);
    rec["timestamp"] = py::str(record_decode(pieces[0]));
    const py::str domain_key("domain");
    // Starts at 1 because piece 0 is the time. A piece that yields no item is skipped and survives
    // only in "raw".
    for (size_t i = 1; i < pieces.size(); ++i) {
        auto item = record_item(pieces[i]);
        if (!item) continue;
        // Keys are lowered, so "Mass" and "mass" land on one key and the later item replaces the
        // earlier.
        py::object key = py::str(item->key).attr("lower")();
        py::str value_text(item->value);
        auto number = number_of(value_text);
        rec[key] = number ? *number : value_text;
        if (key.equal(domain_key)) rec["type"] = py::str("simulated:" + item->value);
    }
    // An entry without a domain item takes its domain from the type: "simulated:thermal" gives
    // "thermal", and no type gives an empty string. The type goes through py::str because an
    // item's value may have been stored as a float.
    if (!rec.contains(domain_key)) {
        py::object type = rec.contains("type") ? py::object(rec["type"]) : py::object(py::str(""));
        rec[domain_key] = py::str(type).attr("replace")("simulated:", "");
    }
    return rec;
}

using Key = std::array<long long, 7>;  // year .. microsecond; the minimum is year 1

// Equals the earliest time a Python datetime can hold, so records with unreadable times sort to
// the front.
Key min_key() { return {1, 1, 1, 0, 0, 0, 0}; }

// The fields run from largest to smallest unit, so comparing the arrays element by element is
// comparing times. Plain numbers also avoid the TypeError Python raises when a datetime with an
// offset is ordered against one without.
Key key_of(py::handle dt) {
    return {dt.attr("year").cast<long long>(),   dt.attr("month").cast<long long>(),
            dt.attr("day").cast<long long>(),    dt.attr("hour").cast<long long>(),
            dt.attr("minute").cast<long long>(), dt.attr("second").cast<long long>(),
            dt.attr("microsecond").cast<long long>()};
}

// Sort key of a record: the written clock reading of its time, offsets left
// as written; unreadable times take the minimum.
Key ts_key(py::dict rec) {
    py::object ts = rec.contains("timestamp") ? py::object(rec["timestamp"]) : py::object(py::str(""));
    py::object datetime = import_attr("datetime", "datetime");
    try {
        return key_of(datetime.attr("fromisoformat")(ts));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    // An item named "timestamp" can have put a float in the record. fromisoformat refuses it with
    // a TypeError, and the pattern below needs text.
    if (!PyUnicode_Check(ts.ptr())) return min_key();
    py::object m = pattern("legacy_time").attr("match")(ts);
    if (m.is_none()) return min_key();
    py::object builtins_int = import_attr("builtins", "int");
    // Digits can match the pattern without forming a date, such as month 13. The constructor then
    // raises ValueError and the record takes the minimum key.
    try {
        py::object dt = datetime(builtins_int(m.attr("group")(1)), builtins_int(m.attr("group")(2)),
                                 builtins_int(m.attr("group")(3)), builtins_int(m.attr("group")(4)),
                                 builtins_int(m.attr("group")(5)), builtins_int(m.attr("group")(6)));
        return key_of(dt);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return min_key();
    }
}

// ---------------------------------------------------------------- clean-up

// The day count of a clean-up: 0 wipes; a fractional, negative or
// non-finite value is refused rather than rounded into a wipe.
py::int_ keep_days_of(py::handle value) {
    // Booleans are refused by name because Python counts them as integers, and False would
    // otherwise pass as 0 and wipe the history.
    if (PyBool_Check(value.ptr()) || !is_real_number(value))
        raise_arg_type("keep_days", "int", value);
    // 30.0 is accepted, while 0.5, NaN and the infinities are refused.
    if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AsDouble(value.ptr());
        if (!std::isfinite(d) || d != std::trunc(d))
            throw py::value_error("keep_days must be a whole number of days, not " + repr_of(value));
    } else if (!PyLong_Check(value.ptr())) {
        // Real numbers that are neither int nor float are compared with their truncated value: two
        // and a half truncates to 2, differs, and is refused.
        py::object whole = import_attr("math", "trunc")(value);
        if (!whole.equal(value))
            throw py::value_error("keep_days must be a whole number of days, not " + repr_of(value));
    }
    py::int_ days = int_param(value, "keep_days");
    if (PyObject_RichCompareBool(days.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        throw py::value_error("keep_days must not be negative, not " + repr_of(value));
    return days;
}

// The date at the start of an entry's time field (the first piece, decoded).
std::optional<std::string> entry_date(py::handle entry) {
    // Only the leading digits are matched, and they are not checked to be a real calendar day. The
    // compact form is rewritten with hyphens so that both forms compare with the cutoff as text.
    // An entry without a leading date gives nothing, and clean_history keeps it.
    const std::string text = utf8(py::str(entry));
    py::str time(record_decode(record_pieces(text)[0]));
    py::object m = pattern("iso_date").attr("match")(time);
    if (!m.is_none()) return utf8(m.attr("group")(1));
    m = pattern("compact_date").attr("match")(time);
    if (!m.is_none())
        return utf8(m.attr("group")(1)) + "-" + utf8(m.attr("group")(2)) + "-" +
               utf8(m.attr("group")(3));
    return std::nullopt;
}

// Both callers keep before equal to after plus duplicates plus old. Five entries with one
// duplicate and two old ones leave two; a wipe counts every entry as old.
py::dict summary(long long before, long long after, long long dups, long long old, bool cleared) {
    py::dict s;
    s["status"] = "ok";
    s["before"] = before;
    s["after"] = after;
    s["duplicates_removed"] = dups;
    s["old_removed"] = old;
    s["prototype_cleared"] = py::bool_(cleared);
    return s;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Blanks values but removes no attribute. It edits the layer in several steps, so it is called
// inside with_rollback, and saving is left to the caller.
void wipe(py::handle prim_spec) {
    py::object history = attr_spec(prim_spec, "resultsHistory");
    if (history.is_none() || !truthy(history))
        history = new_attr_spec(prim_spec, "resultsHistory", value_type("StringArray"));
    history.attr("default") = py::list();

    // The names are copied into a list first, so the loop does not walk a live view of the
    // attributes it is writing to.
    for (py::handle name : py::list(prim_spec.attr("attributes").attr("keys")())) {
        std::string n = utf8(name);
        if (!starts_with(n, "torvel:current:") || n == "torvel:current:last_updated") continue;
        py::object spec = attr_spec(prim_spec, n);
        if (spec.is_none() || !truthy(spec)) continue;
        // Zero suits the numeric attributes. When the assignment raises, as for an attribute whose
        // type takes no number, empty text is written instead.
        try {
            spec.attr("default") = py::float_(0.0);
        } catch (py::error_already_set&) {
            spec.attr("default") = py::str("");
        }
    }
    // Only attributes already present are reset; a missing one is not created. The status becomes
    // "CLEAN" and the other two become empty.
    for (const char* n : {"lastUpdated", "lastModifiedBy", "simulationStatus"}) {
        py::object spec = attr_spec(prim_spec, n);
        if (spec.is_none() || !truthy(spec)) continue;
        spec.attr("default") = py::str(std::string(n) == "simulationStatus" ? "CLEAN" : "");
    }
    for (py::handle name : py::list(prim_spec.attr("attributes").attr("keys")())) {
        std::string n = utf8(name);
        if (!starts_with(n, "torvel:provenance:") && !starts_with(n, "torvel:run:")) continue;
        py::object spec = attr_spec(prim_spec, n);
        if (spec.is_none() || !truthy(spec)) continue;
        spec.attr("default") = py::str("");
    }
}

}  // namespace

// Parses each entry and returns the records oldest first. Records and keys are filled in step, so
// one index serves both, and sorting indexes leaves the records in place. Equal keys, including
// those of unreadable times, keep the order in which they were gathered.
py::object load_product_history(py::object usda_path) {
    py::list texts = gather_entries(usda_path);
    std::vector<py::dict> records;
    std::vector<Key> keys;
    for (py::handle t : texts) {
        records.push_back(parse_entry(t));
        keys.push_back(ts_key(records.back()));
    }
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    py::list out;
    for (size_t i : order) out.append(records[i]);
    return out;
}

py::object clean_history(py::object usda_path, py::object keep_days) {
    // The argument is checked and the cutoff worked out before the lock is taken, so a refused
    // value or a day count too large for timedelta raises before the stage is opened.
    const py::int_ days = keep_days_of(keep_days);
    const bool wipe_all = days.equal(py::int_(0));
    std::string cutoff;
    if (!wipe_all) {
        py::object span = import_attr("datetime", "timedelta")(py::arg("days") = days);
        PyObject* when = PyNumber_Subtract(utc_now().ptr(), span.ptr());
        if (when == nullptr) throw py::error_already_set();
        // The text is year, month and day, zero-padded, so comparing it as a string with an
        // entry's date is comparing days.
        cutoff = utf8(py::reinterpret_steal<py::object>(when).attr("date")().attr("isoformat")());
    }

    // Held until the function returns, so reading, trimming and saving form one step towards other
    // holders of this lock.
    auto lock = lock_product(usda_path);
    py::object stage = usd().attr("Stage").attr("Open")(py::str(fspath(usda_path)));
    py::object layer = layer_or_root(stage, "prototype");
    // USD shares loaded layers within a process, so opening the stage may hand back an older
    // in-memory copy. Without the reload, entries written to disk since then would be lost on
    // save.
    reload_from_disk(layer);
    py::object prim_path = stage.attr("GetDefaultPrim")().attr("GetPath")();
    py::object prim_spec = layer.attr("GetPrimAtPath")(prim_path);
    if (prim_spec.is_none() || !truthy(prim_spec))
        return error_result("Prim " + text_of(prim_path) + " not found");

    py::object history = attr_spec(prim_spec, "resultsHistory");
    std::vector<py::object> entries;
    if (!history.is_none() && truthy(history)) {
        py::object stored = history.attr("default");
        if (!stored.is_none() && truthy(stored))
            for (py::handle e : stored) entries.push_back(py::reinterpret_borrow<py::object>(e));
    }
    const long long before = static_cast<long long>(entries.size());

    py::dict result;
    if (wipe_all) {
        with_rollback(layer, [&] { wipe(prim_spec); });
        result = summary(before, 0, 0, before, true);
    } else {
        // Duplicates are entries with exactly the same text. The first one stays in its place: a,
        // b, a becomes a, b with one duplicate removed.
        std::set<std::string> seen;
        std::vector<py::object> distinct;
        for (auto& e : entries)
            if (seen.insert(utf8(e)).second) distinct.push_back(e);
        py::list kept;
        long long old = 0;
        for (auto& e : distinct) {
            auto date = entry_date(e);
            // Only days strictly before the cutoff go. With 7 days kept on the 20th, the cutoff is
            // the 13th: an entry of the 12th is dropped and one of the 13th stays.
            if (date && *date < cutoff) {
                ++old;
                continue;
            }
            kept.append(e);
        }
        with_rollback(layer, [&] {
            py::object spec = history;
            if (spec.is_none() || !truthy(spec))
                spec = new_attr_spec(prim_spec, "resultsHistory", value_type("StringArray"));
            // Replaces the whole stored list, in the original order of the surviving entries.
            spec.attr("default") = kept;
        });
        result = summary(before, static_cast<long long>(py::len(kept)),
                         before - static_cast<long long>(distinct.size()), old, false);
    }
    // Both branches have changed only the layer in memory so far. The summary is returned only
    // once the save has succeeded; a failed save returns the error result instead.
    if (!save_or_reload(layer))
        return error_result("Could not save layer " + layer_file(layer) +
                             "; the history was not changed");
    return result;
}

}  // namespace torvel::product_stage
