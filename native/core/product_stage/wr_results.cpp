// Domain results: KPI values, metadata, provenance, source attributes and the
// history entry of a result save; derived range targets with their source
// records and design parameters of a design-intent save.
#include "writer.hpp"

#include <torvel/pyobj.hpp>
#include <torvel/record_fields.hpp>

#include <cmath>
#include <vector>

namespace torvel::product_stage {

namespace {

// Saves the results of one run for one domain into a named layer of a product. The entry point
// checks its arguments and resolves the domain's schema and KPI map first, then takes the product
// lock, reloads the layer, edits it under rollback and saves it. The arguments travel as one Call
// to edit_layer, which has two routes: "design_intent" derives range targets from the values,
// while other save targets write current values, metadata, provenance and one history entry.
constexpr const char* kProvenanceKeys[] = {
    "fingerprint", "solver_image", "geometry", "mesh_cache", "solver_version", "solver_cert",
    "timestamp", "timestamp_local", "timestamp_zone", "attribution_submitter", "attribution_job",
};

// Python's bool is a subclass of int, so without the first test True and False would count as
// numbers.
bool is_int_or_float(py::handle v) {
    return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

// "torvel:current:mass" gives "mass"; a name without a colon comes back whole.
std::string last_segment(const std::string& name) {
    auto pos = name.rfind(':');
    return pos == std::string::npos ? name : name.substr(pos + 1);
}

// The attribute that holds a KPI's current value: its definition's
// `usd_attr`, which must be text (a missing one is a KeyError).
std::string usd_attr_of(py::handle def) {
    py::object name = py::reinterpret_borrow<py::object>(def)[py::str("usd_attr")];
    // A field of a record, not an argument: its own wording.
    if (!PyUnicode_CheckExact(name.ptr())) throw py::type_error("usd_attr must be str, not " + type_name(name));
    return utf8(name);
}

// The KPI map of the run: the domain's own, or the solver's KPIs completed
// from the domain's definitions.
py::dict kpi_map_for(const py::object& domain_map, const std::string& solver) {
    // Each look-up that yields nothing falls back to the domain's own map. py::dict() on an object
    // that is already a dict shares it instead of copying, so callers must only read the result.
    if (solver.empty()) return py::dict(domain_map);
    py::object record = import_attr("torvel_platform.core.solver", "get_solver_config")(solver);
    if (record.is_none() || !truthy(record)) return py::dict(domain_map);
    py::object spec = get(record, "kpi_spec");
    if (spec.is_none() || !truthy(spec)) return py::dict(domain_map);
    py::object solver_kpis = get(spec, "kpis");
    if (solver_kpis.is_none() || !truthy(solver_kpis)) return py::dict(domain_map);

    // Only the solver's KPIs end up in the result, in the solver's order; a domain KPI that the
    // solver does not list is dropped.
    py::dict rebuilt;
    for (py::handle key : solver_kpis) {
        py::object base = get(domain_map, key);
        // A new mapping: the domain's definition belongs to the registry's
        // cache and must not take this call's defaults.
        py::dict def;
        if (!base.is_none() && truthy(base))
            def = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(base);
        py::object usd_attr = get(def, "usd_attr");
        // A key "drag" without a domain definition gets "torvel:current:drag", an empty unit and
        // the direction "neutral". A value of None in the definition is replaced in the same way.
        if (usd_attr.is_none()) def["usd_attr"] = py::str("torvel:current:" + text_of(key));
        if (get(def, "unit").is_none()) def["unit"] = py::str("");
        if (get(def, "direction").is_none()) def["direction"] = py::str("neutral");
        rebuilt[key] = def;
    }
    return rebuilt;
}

// The checked arguments of one save. The Python members are references to the caller's own
// objects, not copies.
struct Call {
    py::object usda_path;
    std::string domain;
    py::dict kpis;
    std::string solver;
    py::object provenance;
    py::object extra_meta;
    std::string save_target;
    py::object parameters;
    bool only_missing;
    bool converged;
    py::object product_params;
};

// Derived range targets and the target-source record of one KPI.
void write_targets(const Call& c, py::handle prim_spec, py::handle key, py::handle def,
                   py::handle value) {
    py::object dbl = value_type("Double");
    std::string image;
    if (!c.provenance.is_none()) {
        py::object img = get(c.provenance, "solver_image");
        if (!img.is_none() && truthy(img)) image = text_of(img);
    }
    // With only_missing, a target is left alone when the run did not converge, when it was set by
    // hand, or when it was already derived from this same solver image. Without the flag the
    // target is rewritten in all these cases.
    if (c.only_missing) {
        if (!c.converged) return;
        require_str(key, "kpi_key");
        if (layer_hand_set_target(prim_spec, utf8(key))) return;
        py::object current = layer_derived_target_image(prim_spec, utf8(key));
        if (!current.is_none() && current.equal(py::str(image))) return;
    }
    double v = to_float(value).cast<double>();
    // Ten percent of the magnitude, or 0.01 for a zero value so that the range keeps some width.
    // fabs keeps the margin positive: -50 gives 5, hence a range of -55 to -45.
    double margin = v == 0.0 ? 0.01 : std::fabs(v) * 0.1;
    std::string base = "target_" + text_of(key);
    py::object direction = get(def, "direction");
    if (direction.is_none()) direction = py::str("neutral");
    // The bound is set only on the side that would be worse: minimizing 200 gives a maximum of
    // 220, maximizing it gives a minimum of 180. Any other direction text takes the last branch
    // and gets both.
    if (direction.equal(py::str("minimize"))) {
        write_attr(prim_spec, base + "_max", py::float_(v + margin), dbl);
        write_attr(prim_spec, base + "_nominal", py::float_(v), dbl);
    } else if (direction.equal(py::str("maximize"))) {
        write_attr(prim_spec, base + "_min", py::float_(v - margin), dbl);
        write_attr(prim_spec, base + "_nominal", py::float_(v), dbl);
    } else {
        write_attr(prim_spec, base + "_min", py::float_(v - margin), dbl);
        write_attr(prim_spec, base + "_nominal", py::float_(v), dbl);
        write_attr(prim_spec, base + "_max", py::float_(v + margin), dbl);
    }

    std::string record_name = "torvel:target_src:" + text_of(key);
    py::object spec = attr_spec(prim_spec, record_name);
    std::string old;
    if (!spec.is_none() && truthy(spec)) {
        py::object stored = spec.attr("default");
        if (truthy(stored)) old = text_of(stored);
    }
    std::vector<std::string> origins;
    // The pieces are copied into strings of their own because the list is extended and joined
    // again below.
    if (!old.empty())
        for (std::string_view piece : record_pieces(old)) origins.emplace_back(piece);
    // The last piece is the latest origin, so saving again from the same image does not lengthen
    // the record. After A and B, another B leaves A|B, while a return to A gives A|B|A.
    if (origins.empty() || origins.back() != image) origins.push_back(image);
    std::string joined;
    for (size_t i = 0; i < origins.size(); ++i) {
        if (i) joined += '|';
        joined += origins[i];
    }
    write_attr(prim_spec, record_name, py::str(joined), value_type("String"));
}

// Everything between taking the prim spec and saving; raises on bad data.
void edit_layer(const Call& c, py::handle prim_spec, py::dict kpi_map, py::handle history_pfx,
                const std::string& source, py::handle now, py::handle ts_dt) {
    // Decides the route for the whole edit; the design route returns before any run metadata or
    // history is written.
    const bool design = c.save_target == "design_intent";
    py::object dbl = value_type("Double");
    py::object str_t = value_type("String");
    std::vector<std::string> missing;

    for (auto item : kpi_map) {
        py::handle key = item.first;
        py::handle def = item.second;
        py::object value = get(c.kpis, key);
        // Only an absent or None value counts as missing; a KPI of 0 is written like any other.
        if (value.is_none()) {
            missing.push_back(text_of(key));
            continue;
        }
        if (design) {
            write_targets(c, prim_spec, key, def, value);
            continue;
        }
        // An unconverged run must not replace the prototype's current values. Its metadata and
        // history entry are still written below.
        if (c.save_target == "prototype" && !c.converged) continue;
        std::string usd_attr = usd_attr_of(def);
        write_attr(prim_spec, usd_attr, to_float(value), dbl);
    }

    // A partial result is accepted: with three KPIs defined, one value is enough. The save fails
    // only when none was given, and the message names the first. An empty KPI map passes.
    if (!design && !missing.empty() && missing.size() == py::len(kpi_map)) {
        throw py::value_error("Missing required KPI '" + missing.front() + "' for domain '" +
                              c.domain + "'");
    }

    if (design) {
        if (!c.product_params.is_none()) {
            // Owned entries: a key's text form may change the caller's mapping.
            for (auto& [key, value] : dict_items(c.product_params)) {
                // Parameters that are not numbers, booleans included, are skipped without an
                // error.
                if (!is_int_or_float(value)) continue;
                write_attr(prim_spec, "torvel:product:" + text_of(key), to_float(value), dbl);
            }
        }
        return;
    }

    write_attr(prim_spec, "lastUpdated", now, str_t);
    write_attr(prim_spec, "lastModifiedBy", py::str("Torvel"), str_t);
    write_attr(prim_spec, "simulationStatus", py::str("COMPLETE"), str_t);

    const bool has_prov = !c.provenance.is_none() && truthy(c.provenance);
    if (has_prov) {
        py::object ai = get(c.provenance, "ai_authored");
        // Python equality also lets the number 1 match True. Any other value leaves the attribute
        // as it is; false is never written.
        if (ai.equal(py::bool_(true)) || ai.equal(py::str("true")) || ai.equal(py::str("1")))
            write_attr(prim_spec, "torvel:aiAuthored", py::bool_(true), value_type("Bool"));
        for (const char* k : kProvenanceKeys) {
            py::object v = get(c.provenance, k);
            // Lists and dicts have no place in a single text attribute and are skipped; other
            // values are stored in their text form.
            if (v.is_none() || PyList_Check(v.ptr()) || PyDict_Check(v.ptr())) continue;
            write_attr(prim_spec, std::string("torvel:provenance:") + k, as_text(v), str_t);
        }
    }

    py::dict prov_attrs;
    for (auto item : kpi_map) {
        // Only KPIs that came with a value are credited to this source. An attribute
        // "torvel:current:mass" is recorded under "mass".
        if (get(c.kpis, item.first).is_none()) continue;
        prov_attrs[py::str(last_segment(usd_attr_of(item.second)))] = py::str(source);
    }
    for (const char* k : {"last_updated", "last_modified_by", "simulation_status"})
        prov_attrs[k] = py::str("derived");
    write_provenance_attrs(prim_spec, prov_attrs, py::str("torvel:provenance"));

    append_string_entry(prim_spec, "resultsHistory",
                        build_history_entry(now, ts_dt, history_pfx, kpi_map, c.kpis, py::str(c.solver),
                                            c.extra_meta, c.parameters, c.provenance));
}

}  // namespace

// Returns None on success. An unknown domain is a ValueError, while a prim absent from the target
// layer or a failed save is a RuntimeError.
py::object write_domain_results(py::object usda_path, py::object domain, py::object kpis,
                                py::object solver, py::object provenance,
                                py::object assumptions, py::object extra_meta,
                                py::object save_target, py::object parameters,
                                py::object only_missing_targets, py::object converged,
                                py::object product_params) {
    require_str(domain, "domain");
    require_dict(kpis, "kpis");
    require_str(solver, "solver");
    require_dict(provenance, "provenance", true);
    require_dict(assumptions, "assumptions", true);
    require_dict(extra_meta, "extra_meta", true);
    require_str(save_target, "save_target");
    require_dict(parameters, "parameters", true);
    require_dict(product_params, "product_params", true);

    // Initialised by position, so the order must match the fields of Call; swapping the two flags
    // would still compile.
    Call c{usda_path,
           utf8(domain),
           py::reinterpret_borrow<py::dict>(kpis),
           utf8(solver),
           provenance,
           extra_meta,
           utf8(save_target),
           parameters,
           truthy(only_missing_targets),
           truthy(converged),
           product_params};

    // Registry look-ups come first: an unknown domain opens nothing.
    py::object schema = import_attr("torvel_platform.core.solver", "get_domain_schema")(domain);
    if (schema.is_none() || !truthy(schema)) {
        py::object schemas = import_attr("torvel_platform.core.solver", "get_domain_schemas")();
        py::list names;
        for (py::handle k : schemas) names.append(k);
        throw py::value_error("Unknown domain: " + c.domain + ". Valid: " + repr_of(names));
    }
    py::object domain_map = schema[py::str("kpis")];
    py::dict kpi_map = kpi_map_for(domain_map, c.solver);
    py::object history_pfx = schema[py::str("history_prefix")];
    std::string source = text_of(schema[py::str("source_prefix")]);
    if (!c.solver.empty()) source += ":" + c.solver;

    // Held until the function returns, so that reload, edit and save form one step for other
    // writers that take the lock.
    auto lock = lock_product(usda_path);
    py::object stage = usd().attr("Stage").attr("Open")(py::str(fspath(usda_path)));
    // One clock reading serves both the ISO text and the history entry, so their times agree.
    py::object now_dt = utc_now();
    py::object now = now_dt.attr("isoformat")();
    py::object layer = layer_or_root(stage, c.save_target.c_str());
    // The process may still hold an older copy of the layer, and saving that would undo another
    // writer's changes. The reload must come after the lock and before the prim spec is fetched.
    reload_from_disk(layer);
    py::object prim_path = stage.attr("GetDefaultPrim")().attr("GetPath")();
    py::object prim_spec = layer.attr("GetPrimAtPath")(prim_path);
    // The path comes from the composed stage, but the target layer itself may hold no spec for
    // that prim.
    if (prim_spec.is_none() || !truthy(prim_spec))
        throw std::runtime_error("Prim " + text_of(prim_path) + " not found in target layer");

    with_rollback(layer, [&] {
        edit_layer(c, prim_spec, kpi_map, history_pfx, source, now, now_dt);
    });
    if (!save_or_reload(layer))
        throw std::runtime_error("Could not save layer " + layer_file(layer) +
                                 "; nothing was written");

    if (c.save_target != "design_intent") {
        std::string keys;
        bool first = true;
        // Lists the keys the caller passed, including those that the KPI map does not know.
        for (auto& [key, value] : dict_items(c.kpis)) {
            if (!first) keys += ", ";
            keys += text_of(key);
            first = false;
        }
        py::object name = product_name_from_path(usda_path);
        log(kModule, "info", "Wrote %s results (domain=%s, KPIs=%s, solver=%s, layer=%s)", name,
            py::str(c.domain), py::str(keys), py::str(c.solver.empty() ? "unknown" : c.solver),
            py::str(c.save_target));
    }
    return py::none();
}

}  // namespace torvel::product_stage
