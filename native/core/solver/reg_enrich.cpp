// Enriched solver records: the registry entry merged with the solver's own
// contract (read out of its image or from its endpoint), cached per process.
#include "solver.hpp"

#include <torvel/yaml_bounds.hpp>

namespace torvel::solver {

namespace {

// Per-thread memo of the open query (alias -> lookup result).
thread_local int t_query_depth = 0;
// An owned reference, null outside a query. It is a raw pointer because a `py::object` would be
// released at thread exit, possibly without the interpreter lock.
thread_local PyObject* t_query_memo = nullptr;
// The enriched map built in the open query, reused by its later walks.
thread_local PyObject* t_query_map = nullptr;

// Recognises the error mapping that the normaliser returns in place of a record; normalised
// records have no `status` key.
bool is_error_status(py::handle rec) {
    auto status = dict_get(rec, "status");
    return status && py::str("error").equal(*status);
}

// A new mapping: the contract record's keys in order, then the registry facts
// set in place or appended.
py::dict merge_facts(py::handle record, const char* where_key, py::handle where, py::handle tier,
                     py::handle origin) {
    // The registry's tier and origin must be written after the copy, as the contract record
    // already carries the constants "community" and "external".
    py::dict out = dict_copy(record);
    dict_set(out, where_key, where);
    dict_set(out, "tier", tier);
    dict_set(out, "origin", origin);
    return out;
}

// Failures to fetch or parse end as None with a debug message, so an unreachable service does not
// stop a lookup. An argument that is not text is checked outside the try block and raises.
py::object fetch_endpoint_manifest(py::object endpoint) {
    require_str(endpoint, "endpoint");
    try {
        std::string base = utf8(endpoint);
        while (!base.empty() && base.back() == '/') base.pop_back();
        std::string url = base + "/solver.yaml";
        // Through the host's checked transport: a service on this machine
        // that another account serves is sent no request (the fetch fails,
        // and the record stays without its contract).
        py::object get = import_attr("torvel_platform.net", "service_get");
        py::object response = get(url, py::arg("timeout") = attr("_ENDPOINT_TIMEOUT"));
        int status = response.attr("status_code").cast<int>();
        // Only 200 to 299 counts as success. Other statuses are raised as a Python ValueError so
        // that they take the same logged exit as transport and parse errors.
        if (status < 200 || status > 299) {
            std::string why = "HTTP status " + std::to_string(status) + " for " + url;
            PyErr_SetString(PyExc_ValueError, why.c_str());
            throw py::error_already_set();
        }
        // A contract whose aliases expand too far fails like one that does
        // not parse: the enriched record keeps it and is walked whole.
        py::object doc = load_yaml_bounded_raising(response.attr("text"), attr("yaml").attr("SafeLoader"),
                                                   "The solver contract");
        if (is_dict(doc)) return doc;
        return py::none();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of being taken for a failed fetch.
        if (!e.matches(PyExc_Exception)) throw;
        mlog("debug", "Endpoint manifest fetch failed for %s", endpoint, py::arg("exc_info") = e.value());
        return py::none();
    }
}

// Every fallback returns `base` itself, not a copy. The caller compares identity to tell an
// enriched record from an unchanged entry, so returning an equal copy would get the fallback
// cached.
py::object enrich_from_endpoint(py::object base, py::object tier, py::object origin) {
    require_dict(base, "base");
    require_str(tier, "tier");
    require_str(origin, "origin");
    py::object endpoint = dict_get_or(base, "endpoint", py::none());
    if (!truthy(endpoint)) return base;
    py::object raw = call_attr("_fetch_endpoint_manifest", endpoint);
    if (raw.is_none() || !truthy(raw)) return base;
    py::object rec;
    try {
        rec = call_attr("_normalize_manifest", raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        mlog("warning", "Solver contract served at %s could not be normalised (%s: %s) - using its registry entry",
             endpoint, py::str(py::type::handle_of(e.value()).attr("__name__")), e.value());
        return base;
    }
    if (!is_dict(rec) || is_error_status(rec)) return base;
    return merge_facts(rec, "endpoint", endpoint, tier, origin);
}

bool image_available_locally(py::object image) {
    require_str(image, "image");
    std::string ref = utf8(image);
    // The reference becomes a command-line argument below, where one that reads as an option would
    // be taken as a flag instead of an image.
    if (ref.empty() || looks_like_option(ref)) return false;
    double timeout = attr("_IMAGE_INSPECT_TIMEOUT").cast<double>();
    auto proc = run_program({"docker", "image", "inspect", ref}, timeout);
    if (!proc) return false;
    // `docker image inspect` looks only at local images and does not pull, so exit code 0 means
    // the image is present.
    return proc->attr("returncode").cast<int>() == 0;
}

void warn_fallback(py::handle alias, py::error_already_set& e) {
    mlog("warning", "Solver '%s': its contract could not be read (%s: %s) - using its registry entry",
         alias, py::str(py::type::handle_of(e.value()).attr("__name__")), e.value());
}

// Tries the process cache, then the registry entry, then its endpoint or image. Enriched records
// are cached; an entry returned because its contract could not be used is not, so the next query
// tries again.
py::object enrich_uncached(py::object alias) {
    py::dict cache = attr("_IN_MEMORY_CACHE");
    // A cached record is returned without consulting the registry, and is served until
    // `invalidate_solver_cache` drops it.
    if (cache.contains(alias)) return cache[alias];

    py::object view = call_attr("_all_solvers");
    if (!is_dict(view)) return py::none();
    PyObject* found = PyDict_GetItemWithError(view.ptr(), alias.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    // The lookup returned a borrowed reference. Owning it keeps the entry alive through the Python
    // calls that follow, which could replace the view.
    py::object entry = py::reinterpret_borrow<py::object>(found);
    if (!truthy(entry) || !is_dict(entry)) return py::none();

    py::object tier = dict_get_or(entry, "tier", py::str("community"));
    py::object origin;
    if (auto o = dict_get(entry, "origin")) {
        origin = *o;
    } else {
        // Without a declared origin the tier decides: "builtin" gives "internal", while
        // "community" or another tier gives "external".
        origin = py::str(py::str("builtin").equal(tier) ? "internal" : "external");
    }

    // An endpoint takes precedence: when an entry declares both, its image is not inspected, even
    // if the endpoint fails.
    if (truthy(dict_get_or(entry, "endpoint", py::none()))) {
        py::object rec;
        try {
            rec = call_attr("_enrich_from_endpoint", entry, tier, origin);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            warn_fallback(alias, e);
            return entry;
        }
        if (rec.is(entry)) return entry;
        cache[alias] = rec;
        return rec;
    }

    py::object image = dict_get_or(entry, "image", py::str(""));
    if (!truthy(image)) return entry;
    if (!truthy(call_attr("_image_available_locally", image))) {
        // Caching the plain entry spares later lookups another docker process. An image pulled
        // afterwards is noticed once this alias is invalidated.
        cache[alias] = entry;
        return entry;
    }
    py::object rec;
    try {
        rec = call_attr("extract_solver_manifest", image);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        warn_fallback(alias, e);
        return entry;
    }
    if (rec.is_none() || !is_dict(rec) || !truthy(rec) || is_error_status(rec)) return entry;
    py::dict enriched = merge_facts(rec, "image", image, tier, origin);
    cache[alias] = enriched;
    return enriched;
}

// Inside a query the answer is remembered even when it is None or an uncached fallback, so an
// unknown alias or a failing endpoint is tried once per query, not once per walk.
py::object enrich_config(py::object alias) {
    require_str(alias, "alias");
    if (t_query_memo != nullptr) {
        PyObject* hit = PyDict_GetItemWithError(t_query_memo, alias.ptr());
        if (hit != nullptr) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object result = enrich_uncached(alias);
    if (t_query_memo != nullptr && PyDict_SetItem(t_query_memo, alias.ptr(), result.ptr()) != 0)
        throw py::error_already_set();
    return result;
}

// The scope guarantees a memo even without an outer query; in that case the stored map goes away
// on return. Within an outer query, later calls get a copy, so adding or removing aliases in a
// result leaves the stored map intact.
py::dict all_enriched() {
    QueryScope scope;
    if (t_query_map != nullptr) return dict_copy(t_query_map);
    py::dict out;
    py::object view = call_attr("_all_solvers");
    py::object lookup = attr("get_solver_config");
    for (auto item : py::reinterpret_borrow<py::dict>(view)) {
        py::object rec = lookup(item.first);
        if (truthy(rec)) out[item.first] = rec;
    }
    if (t_query_memo != nullptr) {
        Py_XDECREF(t_query_map);
        t_query_map = dict_copy(out).release().ptr();
    }
    return out;
}

// Clears the process cache, this thread's open query and the KPI map. The KPI map is dropped whole
// even for a single alias.
void invalidate_solver_cache(py::object alias) {
    require_str(alias, "alias", /*allow_none=*/true);
    py::dict cache = attr("_IN_MEMORY_CACHE");
    if (alias.is_none()) {
        cache.clear();
    } else if (cache.contains(alias)) {
        PyDict_DelItem(cache.ptr(), alias.ptr());
    }
    forget_in_query(alias);
    set_attr("_kpi_domains_cache", py::none());
}

}  // namespace

QueryScope::QueryScope() {
    if (t_query_depth == 0) {
        t_query_memo = PyDict_New();
        // Throwing before the depth is raised keeps the count balanced, because the destructor
        // does not run for an object whose constructor failed.
        if (t_query_memo == nullptr) throw py::error_already_set();
    }
    ++t_query_depth;
}

QueryScope::~QueryScope() {
    if (--t_query_depth == 0) {
        PyObject* memo = t_query_memo;
        PyObject* map = t_query_map;
        // Both pointers are cleared before the references are released: a release can run Python
        // code, which must not find a half-closed query.
        t_query_memo = nullptr;
        t_query_map = nullptr;
        Py_XDECREF(memo);
        Py_XDECREF(map);
    }
}

// The map is dropped even for one alias, since it holds records of all solvers. An alias absent
// from the memo raises KeyError, which is cleared as harmless.
void forget_in_query(py::handle alias) {
    if (t_query_memo == nullptr) return;
    Py_CLEAR(t_query_map);
    if (alias.is_none()) {
        PyDict_Clear(t_query_memo);
    } else if (PyDict_DelItem(t_query_memo, alias.ptr()) != 0) {
        PyErr_Clear();
    }
}

// Reads the `domains` list, not the single `domain`, so a plain registry entry without that list
// serves none. Entries that are not text are passed over: `["aero", 3]` still matches "aero".
bool serves_domain(py::handle record, py::handle domain) {
    if (!is_dict(record)) return false;
    auto domains = dict_get(record, "domains");
    if (!domains || !is_list(*domains)) return false;
    for (auto d : *domains) {
        if (is_str(d) && py::reinterpret_borrow<py::str>(d).equal(domain)) return true;
    }
    return false;
}

void bind_enrich(py::module_& m) {
    m.def("get_solver_config",
          [](py::object alias) -> py::object {
              require_str(alias, "alias");
              return call_attr("_enrich_config", alias);
          },
          py::arg("alias"), "The solver's record (enriched, or its registry entry), or None.");
    m.def("_enrich_config", &enrich_config, py::arg("alias"), "Look one alias up, with the cache.");
    m.def("_enrich_from_endpoint", &enrich_from_endpoint, py::arg("base"), py::arg("tier"),
          py::arg("origin"), "The endpoint-enriched record of a registry entry, or the entry itself.");
    m.def("_fetch_endpoint_manifest", &fetch_endpoint_manifest, py::arg("endpoint"),
          "The contract document served at <endpoint>/solver.yaml, or None.");
    m.def("_image_available_locally", &image_available_locally, py::arg("image"),
          "Whether the container engine has the image locally.");
    m.def("_all_enriched", &all_enriched, "alias -> record for every solver of the merged view.");
    m.def("invalidate_solver_cache", &invalidate_solver_cache, py::arg("alias") = py::none(),
          "Drop the cached record of one alias (or all) and the KPI-to-domains map.");
}

}  // namespace torvel::solver
