// Domain and KPI schemas derived from the solvers' contracts, the KPI-to-domains
// map, domain records and routing of a domain to its solvers.
#include "solver.hpp"

namespace torvel::solver {

namespace {

// The `kpis` mapping of a record's kpi_spec, or nullopt when the record
// declares none (or declares them in a shape that cannot be read).
std::optional<py::dict> record_kpis(py::handle rec) {
    // An empty kpi_spec counts as no declaration, the same as a missing one.
    auto spec = dict_get(rec, "kpi_spec");
    if (!spec || !truthy(*spec) || !is_dict(*spec)) return std::nullopt;
    auto kpis = dict_get(*spec, "kpis");
    if (!kpis || !is_dict(*kpis)) return std::nullopt;
    // The result is the record's own mapping with one more reference, not a copy, so writing to it
    // would change the record.
    return py::reinterpret_borrow<py::dict>(*kpis);
}

// The record's domain names that are non-empty texts, in order.
py::list record_domains(py::handle rec) {
    py::list out;
    auto domains = dict_get(rec, "domains");
    if (!domains || !is_list(*domains)) return out;
    // Other entries are skipped without an error. A name listed twice stays twice, which is
    // harmless because the second merge finds its KPI keys already present.
    for (auto d : *domains)
        if (is_str(d) && truthy(d)) out.append(d);
    return out;
}

// Adds to `schemas` in place and returns nothing. Solvers of one domain are merged one after
// another, and the first to declare a KPI key fixes its definition.
void merge_solver_kpis(py::object schemas, py::object cfg, py::object domain, py::object kpi_spec) {
    require_dict(schemas, "schemas");
    require_dict(cfg, "cfg");
    require_str(domain, "domain");
    require_dict(kpi_spec, "kpi_spec");
    py::dict all = py::reinterpret_borrow<py::dict>(schemas);
    // The entry is made before the KPIs are looked at, so a domain gets a schema even when its
    // solver declares no readable KPI. Only the solver that creates the entry decides the history
    // prefix.
    if (!all.contains(domain)) {
        auto kind = dict_get(cfg, "kind");
        std::string kind_text = kind ? text_of(*kind) : std::string("physics");
        std::string name = utf8(domain);
        py::dict schema;
        schema["kpis"] = py::dict();
        // For a domain `thermal`, a solver of kind `physics` or with no kind gives
        // `domain=thermal`, and any other kind gives `type=thermal`.
        schema["history_prefix"] = (kind_text == "physics" ? "domain=" : "type=") + name;
        schema["source_prefix"] = "simulated";
        all[domain] = schema;
    }
    // This refers to the mapping stored in the schema, so the assignments in the loop below land
    // there directly.
    py::object target = all[domain]["kpis"];
    auto kpis = dict_get(kpi_spec, "kpis");
    if (!kpis || !is_dict(*kpis)) return;
    for (auto& [key, decl] : dict_items(*kpis)) {
        if (!is_dict(decl)) continue;
        // The earlier definition is kept whole: unit and direction are not filled in from a later
        // solver.
        if (py::reinterpret_borrow<py::dict>(target).contains(key)) continue;
        py::dict def;
        def["usd_attr"] = "torvel:current:" + text_of(key);
        auto unit = dict_get(decl, "unit");
        // The unit is stored as text, so a declared number 1 becomes "1". Having the key present
        // even when nothing was declared lets domain_kpi_units read it without a check.
        def["unit"] = unit ? py::str(*unit) : py::str("");
        def["direction"] = dict_get_or(decl, "direction", py::str("neutral"));
        target[key] = def;
    }
}

// Builds new schemas at each call by merging the solvers in the order of the enriched map, which
// therefore decides whose definition of a shared KPI key is kept.
py::dict domain_schemas() {
    // The scope has to be open before the first lookup, so that the walk and the per-alias lookups
    // below share one memo.
    QueryScope scope;
    py::dict schemas;
    py::object enriched = call_attr("_all_enriched");
    py::object lookup = attr("_enrich_config");
    for (auto item : py::reinterpret_borrow<py::dict>(enriched)) {
        py::object rec = lookup(item.first);
        if (rec.is_none() || !truthy(rec) || !is_dict(rec)) continue;
        py::list domains = record_domains(rec);
        if (py::len(domains) == 0) continue;
        auto spec = dict_get(rec, "kpi_spec");
        if (!spec || !truthy(*spec) || !is_dict(*spec)) continue;
        // Only the presence of the key counts here. A kpi_spec of {"kpis": {}} still gives its
        // domains a schema without KPIs, while one lacking `kpis` gives them none.
        if (!py::reinterpret_borrow<py::dict>(*spec).contains("kpis")) continue;
        for (auto d : domains)
            merge_solver_kpis(schemas, rec, py::reinterpret_borrow<py::object>(d), *spec);
    }
    // The extra field is added only when some solver has already brought in this domain; it never
    // creates the schema.
    if (schemas.contains("dynamics")) {
        py::list extra;
        extra.append("manoeuvre");
        schemas["dynamics"]["extra_metadata"] = extra;
    }
    return schemas;
}

// Builds the schemas of all domains to answer for one. It calls the C++ function directly, so
// rebinding get_domain_schemas on the module has no effect here.
py::object domain_schema(py::object domain) {
    require_str(domain, "domain");
    py::dict schemas = domain_schemas();
    return schemas.contains(domain) ? py::object(schemas[domain]) : py::object(py::none());
}

py::list domain_kpi_keys(py::object domain) {
    py::object schema = domain_schema(domain);
    py::list out;
    // An unknown domain yields an empty list rather than an error; a domain that is not a text has
    // already been refused by domain_schema.
    if (schema.is_none()) return out;
    for (auto item : py::reinterpret_borrow<py::dict>(schema["kpis"])) out.append(item.first);
    return out;
}

py::dict domain_kpi_units(py::object domain) {
    py::object schema = domain_schema(domain);
    py::dict out;
    if (schema.is_none()) return out;
    for (auto item : py::reinterpret_borrow<py::dict>(schema["kpis"])) out[item.first] = item.second["unit"];
    return out;
}

py::set all_kpi_keys() {
    py::set out;
    // A KPI that several domains share is added once, and the resulting set carries no order.
    for (auto item : domain_schemas())
        for (auto kpi : py::reinterpret_borrow<py::dict>(item.second["kpis"])) out.add(kpi.first);
    return out;
}

// Appends the KPI keys a record declares that `seen` does not hold yet.
void add_declared_kpis(py::handle rec, py::list& out, py::dict& seen) {
    auto kpis = record_kpis(rec);
    if (!kpis) return;
    for (auto kpi : *kpis) {
        if (seen.contains(kpi.first)) continue;
        // The dict serves as a set: only its keys matter. The caller passes the same one for each
        // record, so a key declared by two solvers is listed once.
        seen[kpi.first] = py::none();
        out.append(kpi.first);
    }
}

// Reads the enriched records directly instead of the schemas. Unlike domain_kpi_keys, it also
// lists a key whose declaration is not a mapping.
py::list domain_kpis(py::object domain) {
    require_str(domain, "domain");
    QueryScope scope;
    py::list out;
    py::dict seen;
    for (auto item : py::reinterpret_borrow<py::dict>(call_attr("_all_enriched"))) {
        if (serves_domain(item.second, domain)) add_declared_kpis(item.second, out, seen);
    }
    return out;
}

std::string strip_suffix(std::string key, const std::string& suffix) {
    // The size test must come first, since the subtraction is unsigned and would wrap for a key
    // shorter than the suffix.
    if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
        key.erase(key.size() - suffix.size());
    return key;
}

// Answers from a map of KPI key to domain set that is built on first use and kept in the module's
// `_kpi_domains_cache`. Setting that attribute to None makes the next call build it again.
py::object kpi_domains(py::object kpi_key) {
    require_str(kpi_key, "kpi_key");
    std::string base = utf8(kpi_key);
    // Each suffix is tried once, in this order: `t_max_min` ends as `t`, but `t_min_max` ends as
    // `t_min`.
    base = strip_suffix(base, "_min");
    base = strip_suffix(base, "_max");
    base = strip_suffix(base, "_nominal");
    py::object map = attr("_kpi_domains_cache");
    if (map.is_none()) {
        // Built whole before it is installed: an error leaves no half map behind.
        py::dict built;
        // Called through the module, so a rebound get_domain_schemas is the one that fills the
        // map.
        py::dict schemas = call_attr("get_domain_schemas");
        for (auto item : schemas) {
            auto kpis = dict_get(item.second, "kpis");
            if (!kpis || !is_dict(*kpis)) continue;
            for (auto kpi : py::reinterpret_borrow<py::dict>(*kpis)) {
                if (!built.contains(kpi.first)) built[kpi.first] = py::set();
                built[kpi.first].attr("add")(item.first);
            }
        }
        set_attr("_kpi_domains_cache", built);
        map = built;
    }
    py::str key(base);
    // A known key returns the cached set itself, not a copy; an unknown key gets a new empty set
    // that is not stored.
    if (is_dict(map) && py::reinterpret_borrow<py::dict>(map).contains(key)) return map[key];
    return py::set();
}

// Matches the key exactly as given, without removing suffixes as kpi_domains does.
py::str kpi_display_name(py::object kpi_key) {
    require_str(kpi_key, "kpi_key");
    QueryScope scope;
    py::object lookup = attr("_enrich_config");
    for (auto item : py::reinterpret_borrow<py::dict>(call_attr("_all_enriched"))) {
        py::object rec = lookup(item.first);
        if (rec.is_none() || !truthy(rec) || !is_dict(rec)) continue;
        auto kpis = record_kpis(rec);
        if (!kpis) continue;
        if (!kpis->contains(kpi_key)) continue;
        py::object decl = (*kpis)[kpi_key];
        // A declaration that is not a mapping, or has no name or an empty one, does not end the
        // search; a later solver may still supply the name.
        if (!is_dict(decl)) continue;
        py::object name = dict_get_or(decl, "name", py::none());
        if (truthy(name)) return py::str(name);
    }
    return kpi_key;
}

// ----------------------------------------------------------------- routing

py::dict routing_copy(py::handle alias, py::handle rec, bool with_key) {
    // The routing fields go into a copy so that they do not end up in the enriched record. The
    // copy is shallow: nested values are still shared with that record.
    py::dict copy = dict_copy(rec);
    dict_set(copy, "domain_alias", alias);
    if (with_key) dict_set(copy, "_key", alias);
    return copy;
}

// Keeps the order of the enriched map, and default_solver_for relies on it by taking the first
// entry.
py::list solvers_for_domain(py::object domain) {
    require_str(domain, "domain");
    QueryScope scope;
    py::list out;
    for (auto item : py::reinterpret_borrow<py::dict>(call_attr("_all_enriched"))) {
        if (serves_domain(item.second, domain)) out.append(routing_copy(item.first, item.second, true));
    }
    return out;
}

py::object default_solver_for(py::object domain) {
    py::list solvers = solvers_for_domain(domain);
    if (py::len(solvers) == 0) return py::none();
    return solvers[0];
}

py::object find_solver(py::object domain, py::object name_or_alias) {
    require_str(domain, "domain");
    require_str(name_or_alias, "name_or_alias");
    QueryScope scope;
    for (auto item : py::reinterpret_borrow<py::dict>(call_attr("_all_enriched"))) {
        if (!serves_domain(item.second, domain)) continue;
        auto name = dict_get(item.second, "name");
        // Name and alias are tested together on each record, so map order decides. If alias `a`
        // has the name `b` and precedes alias `b`, a search for `b` returns `a`.
        if ((name && name->equal(name_or_alias)) || name_or_alias.equal(item.first))
            return routing_copy(item.first, item.second, false);
    }
    return py::none();
}

// One walk of the enriched map gives both the serving solvers and the KPI keys
// they declare: the records, order and rules of _solvers_for_domain and
// _domain_kpis.
py::dict domain_record(py::handle domain, py::handle meta) {
    py::list solvers;
    py::list kpis;
    py::dict seen;
    for (auto item : py::reinterpret_borrow<py::dict>(call_attr("_all_enriched"))) {
        if (!serves_domain(item.second, domain)) continue;
        solvers.append(routing_copy(item.first, item.second, true));
        add_declared_kpis(item.second, kpis, seen);
    }
    py::dict rec;
    dict_set(rec, "domain", domain);
    dict_set(rec, "kpis", kpis);
    dict_set(rec, "status", is_dict(meta) ? dict_get_or(meta, "status", py::str("planned")) : py::str("planned"));
    dict_set(rec, "solvers", solvers);
    // Holds the alias of the first serving solver, not its record, or None when no solver serves
    // the domain.
    dict_set(rec, "default_solver", py::len(solvers) ? py::object(solvers[0]["domain_alias"]) : py::object(py::none()));
    return rec;
}

py::list list_domains() {
    // One scope spans the whole loop, because domain_record walks the enriched map again for each
    // domain.
    QueryScope scope;
    py::list out;
    py::object meta = call_attr("_domain_meta");
    for (auto item : py::reinterpret_borrow<py::dict>(meta)) {
        if (!is_str(item.first)) continue;
        // A domain that no solver serves is still listed, with empty lists and no default solver.
        out.append(domain_record(item.first, item.second));
    }
    return out;
}

py::object get_domain(py::object domain) {
    require_str(domain, "domain");
    QueryScope scope;
    py::object meta = call_attr("_domain_meta");
    // dict_find expects a dict and does not check for one, so the type is tested first.
    if (!is_dict(meta)) return py::none();
    auto entry = dict_find(meta, domain);
    // An empty entry counts as unknown here, although list_domains still lists it with the status
    // `planned`.
    if (!entry || !truthy(*entry)) return py::none();
    return domain_record(domain, *entry);
}

}  // namespace

// The functions above have internal linkage, so these bindings are how code outside reaches them.
// The name get_domain_schemas is also used from within, by kpi_domains.
void bind_schemas(py::module_& m) {
    m.def("get_domain_schemas", &domain_schemas, "domain -> DomainSchema, built from the solvers' contracts.");
    m.def("get_domain_schema", &domain_schema, py::arg("domain"), "The DomainSchema of one domain, or None.");
    m.def("get_domain_kpi_keys", &domain_kpi_keys, py::arg("domain"), "The KPI keys of a domain's schema.");
    m.def("get_domain_kpi_units", &domain_kpi_units, py::arg("domain"), "KPI key -> unit for one domain.");
    m.def("get_all_kpi_keys", &all_kpi_keys, "Every KPI key of every domain schema.");
    m.def("_domain_kpis", &domain_kpis, py::arg("domain"),
          "KPI keys declared by the solvers that list the domain, first-seen order.");
    m.def("get_kpi_domains", &kpi_domains, py::arg("kpi_key"),
          "The domains whose schema declares the key's base key.");
    m.def("get_kpi_display_name", &kpi_display_name, py::arg("kpi_key"),
          "The display name the first declaring solver gives a KPI, else the key.");
    // Python callers see their own `schemas` mapping changed; the call itself returns None.
    m.def("_merge_solver_kpis", &merge_solver_kpis, py::arg("schemas"), py::arg("cfg"), py::arg("domain"),
          py::arg("kpi_spec"), "Merge one solver's KPI declarations into one domain's schema.");
    m.def("list_domains", &list_domains, "One DomainRecord per domain of the built-in metadata.");
    m.def("get_domain", &get_domain, py::arg("domain"), "The DomainRecord of one domain, or None.");
    m.def("_solvers_for_domain", &solvers_for_domain, py::arg("domain"),
          "Copies of the records serving the domain, with domain_alias and _key.");
    m.def("default_solver_for", &default_solver_for, py::arg("domain"),
          "The first solver serving the domain, or None.");
    m.def("find_solver", &find_solver, py::arg("domain"), py::arg("name_or_alias"),
          "The first solver of the domain whose name or alias matches, or None.");
}

}  // namespace torvel::solver
