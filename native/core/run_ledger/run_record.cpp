// Per-run record layer: one result.usda per finished run, beside (never
// inside) the product's layer stack.
#include "run_ledger.hpp"

#include <torvel/py_items.hpp>
#include <torvel/usd_save.hpp>

#include <climits>
#include <cstdio>
#include <string>

namespace torvel::run_ledger {


namespace {

namespace py = pybind11;

constexpr const char* kModule = "torvel_platform.core.run_ledger";

constexpr ModuleAttr module_attr{kModule};

// The run time as YYYYMMDDTHHMMSSffffff (21 characters), without conversion.
std::string time_part(py::handle ts) {
    auto field = [&](const char* name) { return ts.attr(name).cast<long>(); };
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04ld%02ld%02ldT%02ld%02ld%02ld%06ld", field("year"),
                  field("month"), field("day"), field("hour"), field("minute"), field("second"),
                  field("microsecond"));
    return buf;
}

std::string run_id_of(py::handle name, py::handle ts) {
    std::string id = "run_";
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    const int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_';
        id.push_back(keep ? static_cast<char>(c) : '_');
    }
    id += "_" + time_part(ts);
    return id;
}

py::dict outcome(const char* status, py::object reason, py::object layer, const std::string& run_id,
                 long count) {
    py::dict out;
    out["status"] = status;
    if (!reason.is_none()) out["reason"] = reason;
    out["layer"] = layer;
    out["run_id"] = run_id;
    out["attributes_written"] = count;
    return out;
}

py::dict skipped(const std::string& reason, const std::string& run_id = "") {
    return outcome("skipped", py::str(reason), py::none(), run_id, 0);
}

bool is_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Removes a record file that this call created but could not fill.
void remove_stub(const py::object& path) {
    try {
        path.attr("unlink")(py::arg("missing_ok") = true);
    } catch (py::error_already_set& e) {
        if (!is_error(e)) throw;
    }
}

// Creates the attribute with the USD value type and sets the value; true when
// the library reports the value as set.
bool author(const py::object& prim, const std::string& name, const py::object& type,
            const py::object& value) {
    py::object attr = prim.attr("CreateAttribute")(name, type);
    return truthy(attr.attr("Set")(value));
}

// USD value type name and value for one result scalar: Bool, Int (32-bit),
// Int64 for larger integers, text beyond 64 bits, Double, else String.
std::pair<const char*, py::object> scalar_of(py::handle value) {
    if (PyBool_Check(value.ptr())) return {"Bool", py::reinterpret_borrow<py::object>(value)};
    if (PyLong_Check(value.ptr())) {
        py::object plain = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!plain) throw py::error_already_set();
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(plain.ptr(), &overflow);
        if (overflow == 0 && v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) return {"String", py::str(plain)};
        if (v < INT32_MIN || v > INT32_MAX) return {"Int64", plain};
        return {"Int", plain};
    }
    if (PyFloat_Check(value.ptr()))
        return {"Double", py::float_(PyFloat_AS_DOUBLE(value.ptr()))};
    return {"String", py::str(value)};
}

py::object record_run(py::object usda_path, py::object result, py::object domain,
                      py::object solver, py::object provenance, py::object assumptions,
                      py::object parameters, py::object timestamp) {
    require_str_or_path(usda_path, "usda_path");
    require_dict(result, "result");
    require_str(domain, "domain");
    require_str(solver, "solver");
    require_dict(provenance, "provenance", /*allow_none=*/true);
    require_dict(assumptions, "assumptions", /*allow_none=*/true);
    require_dict(parameters, "parameters", /*allow_none=*/true);
    py::object datetime = module_attr("datetime");
    if (!timestamp.is_none()) require_instance(timestamp, datetime, "timestamp");

    py::object Usd = module_attr("Usd");
    py::object Sdf = module_attr("Sdf");
    py::object UsdGeom = module_attr("UsdGeom");
    py::object types = Sdf.attr("ValueTypeNames");

    // The product's root file and its default prim (read only).
    py::object root = module_attr("Path")(usda_path);
    if (!truthy(root.attr("exists")())) return skipped("root USD not found: " + text_of(root));
    py::object product_stage =
        Usd.attr("Stage").attr("Open")(fspath(root), Usd.attr("Stage").attr("LoadNone"));
    py::object default_prim = product_stage.attr("GetDefaultPrim")();
    if (!truthy(default_prim) || !truthy(default_prim.attr("IsValid")()))
        return skipped("root stage has no defaultPrim");
    std::string product = utf8(default_prim.attr("GetName")());
    product_stage = py::none();

    // Run time, identifier and folder.
    py::object ts = timestamp.is_none()
                        ? datetime.attr("now")(module_attr("timezone").attr("utc"))
                        : timestamp;
    std::string run_id = run_id_of(domain, ts);
    py::object run_dir = import_attr("torvel_platform.core.run_store", "run_dir");
    py::object folder = run_dir(root.attr("parent"), solver, py::arg("timestamp") = time_part(ts));
    py::object record_path = path_join(folder, "result.usda");
    std::string record_text = fspath(record_path);

    // The record layer, emptied of anything an earlier write left.
    // A record file this call creates is removed again when the record
    // cannot be written whole.
    py::object layer = py::none();
    const bool fresh = !truthy(record_path.attr("exists")());
    try {
        if (!fresh)
            layer = Sdf.attr("Layer").attr("FindOrOpen")(record_text);
        else
            layer = Sdf.attr("Layer").attr("CreateNew")(record_text);
    } catch (py::error_already_set& e) {
        if (!is_error(e)) throw;
        layer = py::none();
    }
    if (layer.is_none() || !truthy(layer)) {
        if (fresh) remove_stub(record_path);
        return skipped("cannot open/create layer " + text_of(record_path), run_id);
    }
    layer.attr("Clear")();

    // Filling and saving the record; a record file created above goes again
    // when either fails.
    auto fill_and_save = [&]() -> py::object {
        // The product prim, its SimulationRuns scope and the run's own scope.
        py::object stage = Usd.attr("Stage").attr("Open")(layer);
        std::string product_path = "/" + product;
        std::string runs_path = product_path + "/SimulationRuns";
        std::string run_path = runs_path + "/" + run_id;
        UsdGeom.attr("Xform").attr("Define")(stage, Sdf.attr("Path")(product_path));
        stage.attr("DefinePrim")(Sdf.attr("Path")(runs_path), "Scope");
        py::object prim = stage.attr("DefinePrim")(Sdf.attr("Path")(run_path), "Scope");

        // Run facts.
        py::object string_type = types.attr("String");
        author(prim, "torvel:run:domain", string_type, domain);
        author(prim, "torvel:run:solver", string_type, solver);
        author(prim, "torvel:run:timestamp", string_type, ts.attr("isoformat")());
        author(prim, "torvel:run:timestamp_local", string_type, module_attr("local_iso")(ts));
        author(prim, "torvel:run:timestamp_zone", string_type, module_attr("local_zone_name")(ts));

        long count = 0;

        // Result scalars; one bad entry costs only itself.
        py::list entries = py::list(result.attr("items")());
        for (py::handle pair : entries) {
            py::object key = pair[py::int_(0)];
            py::object value = pair[py::int_(1)];
            if (value.is_none() || PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) continue;
            try {
                auto [type_name_, usd_value] = scalar_of(value);
                if (author(prim, "torvel:run:" + text_of(key), types.attr(type_name_), usd_value))
                    ++count;
            } catch (py::error_already_set& e) {
                if (!is_error(e)) throw;
            }
        }

        // The KPIs the domain declares.
        py::object schema = import_attr("torvel_platform.core.solver", "get_domain_schema")(domain);
        py::object kpis = schema.is_none() ? py::object(py::dict()) : schema.attr("get")("kpis");
        if (kpis.is_none()) kpis = py::dict();
        py::object found = import_attr("torvel_platform.schema", "extract_kpis")(result, kpis);
        py::object double_type = types.attr("Double");
        // Checked pairs of a list of its own: the host's answer may be any
        // mapping, and converting a value may run code that changes it.
        for (auto& [key, value] : mapping_items(found)) {
            py::float_ number(value);
            author(prim, "torvel:kpi:" + text_of(key), double_type, number);
            ++count;
        }

        // Provenance scalars.
        if (!provenance.is_none() && truthy(provenance)) {
            py::dict kept;
            for (py::handle pair : py::list(provenance.attr("items")())) {
                py::object key = pair[py::int_(0)];
                py::object value = pair[py::int_(1)];
                if (value.is_none() || PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) continue;
                kept[key] = value;
            }
            if (truthy(kept)) {
                import_attr("torvel_platform.core.product_stage", "write_provenance_attrs")(
                    prim, kept, py::arg("ns") = "torvel:run:provenance");
                count += static_cast<long>(py::len(kept));
            }
        }

        // Parameter snapshot.
        if (!parameters.is_none() && truthy(parameters)) {
            py::object text = import_attr("torvel_platform.core.provenance", "_canonical_json")(parameters);
            author(prim, "torvel:run:parameters", string_type, text);
            ++count;
        }

        // Assumptions: text stays text, numbers are Double, anything else is
        // written as its text; one bad assumption costs only itself.
        if (!assumptions.is_none() && truthy(assumptions)) {
            for (py::handle pair : py::list(assumptions.attr("items")())) {
                py::object key = pair[py::int_(0)];
                py::object entry = pair[py::int_(1)];
                if (!PyDict_Check(entry.ptr())) continue;
                try {
                    py::object value = entry.attr("get")("value");
                    py::object unit = entry.attr("get")("unit", "");
                    std::string base = "torvel:run:assumptions:" + text_of(key);
                    if (PyUnicode_Check(value.ptr()))
                        author(prim, base + ":value", string_type, value);
                    else if (is_real_number(value, /*allow_bool=*/true))
                        author(prim, base + ":value", double_type, py::float_(value));
                    else
                        author(prim, base + ":value", string_type, py::str(value));
                    if (truthy(unit)) author(prim, base + ":unit", string_type, py::str(unit));
                } catch (py::error_already_set& e) {
                    if (!is_error(e)) throw;
                }
            }
        }

        // Save; a save that fails is reported, never answered as written, and
        // leaves an earlier record of this run as it was.
        bool saved = false;
        try {
            saved = save_layer_ok(layer, fresh);
        } catch (py::error_already_set& e) {
            if (!is_error(e)) throw;
            saved = false;
        }
        if (!saved) return skipped("cannot save layer " + record_text, run_id);
        return outcome("written", py::none(), py::str(record_text), run_id, count);
    };
    try {
        return fill_and_save();
    } catch (...) {
        if (fresh) remove_stub(record_path);
        throw;
    }
}

}  // namespace

void bind_run_record(pybind11::module_& m) {
    // The names it reads at call time (Usd, Sdf, datetime, ...) are bound
    // with the local-time functions when the module loads.
    m.def("write_run_record", &record_run,
          "Record one finished run in its own result.usda; answers written or skipped.",
          py::arg("usda_path"), py::arg("result"), py::arg("domain"), py::arg("solver"),
          py::arg("provenance") = py::none(), py::arg("assumptions") = py::none(),
          py::arg("parameters") = py::none(), py::arg("timestamp") = py::none());
    m.def("_make_run_id",
          [](py::object manoeuvre, py::object ts_utc) -> py::object {
              require_str(manoeuvre, "manoeuvre");
              return py::str(run_id_of(manoeuvre, ts_utc));
          },
          "run_<name, letters/digits/underscores only>_<UTC YYYYMMDDTHHMMSSffffff>.",
          py::arg("manoeuvre"), py::arg("ts_utc"));
}

}  // namespace torvel::run_ledger
