// The product facade: one product as its root USD file and the product spec
// read from it when it was loaded.
//
// ProductFacade is an ordinary class (built with type() from the functions
// below) so that host code can join it with other classes; its state is the
// two attributes in the instance's __dict__. Everything else (identity,
// targets, current values, domains, solver choice) is derived anew from the
// product spec and the solver registry at each access.
//
// The registry lookups bound when the module loads are read from the module's
// __dict__ at each call; every other name of another module is imported at the
// moment of the call.
#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace torvel;

namespace {

// Exposes a loaded product to Python as a class whose instances hold only the root path and the
// spec dict. `load` finds the root file, runs the layer-order and geometry steps on it, then reads
// the spec; properties and methods work from those two values and from registry lookups. `targets`
// and `current` filter spec keys by the domains that `available_domains` reports, through
// `_kpi_in_domains`. `simulate` joins the rest: it picks or checks a solver, makes sure the
// gateway answers, merges the case, and hands it to the client. Methods call each other through
// `self`, so a subclass override takes effect inside the inherited code too.
constexpr const char* kModule = "torvel_platform.core.product_facade";
constexpr const char* kSolverModule = "torvel_platform.core.solver";
constexpr const char* kStageModule = "torvel_platform.core.product_stage";

// ---------------------------------------------------------------- small helpers

// A name that the module bound when it loaded, read from its __dict__ now.
constexpr ModuleAttr module_attr{kModule};

// Text pieces joined by the interpreter, so that any text (lone surrogates
// included) passes through unchanged.
py::str join(std::initializer_list<py::object> parts) {
    // `str.join` accepts only text, so callers must turn paths, numbers and None into `py::str`
    // before passing them as parts.
    py::list pieces;
    for (const py::object& part : parts) pieces.append(part);
    return py::str("").attr("join")(pieces);
}

py::str quoted(py::handle text) { return py::repr(text); }

bool is_exact_str(py::handle value) { return PyUnicode_CheckExact(value.ptr()); }

// A key that isn't text gives false instead of an error, because spec keys are tested here before
// anything has checked their type.
bool has_prefix(py::handle key, std::string_view prefix) {
    if (!PyUnicode_Check(key.ptr())) return false;
    return truthy(key.attr("startswith")(py::str(std::string(prefix))));
}

bool has_suffix(py::handle key, std::string_view suffix) {
    if (!PyUnicode_Check(key.ptr())) return false;
    return truthy(key.attr("endswith")(py::str(std::string(suffix))));
}

bool has_any_suffix(py::handle key, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view s : suffixes)
        if (has_suffix(key, s)) return true;
    return false;
}

// key[len(prefix):] of a text key.
py::object drop_prefix(py::handle key, size_t length) {
    // The slice counts characters, not bytes, and doesn't look at what it removes, so the caller
    // must have matched the prefix first. The call returns a new reference, which is why the
    // result is stolen and not borrowed.
    PyObject* out = PySequence_GetSlice(key.ptr(), static_cast<Py_ssize_t>(length), PY_SSIZE_T_MAX);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

bool contains(py::handle container, py::handle value) {
    // The C call answers -1 with a Python error pending, for example for an unhashable value
    // looked up in a set. That error has to be thrown here, or it would surface later at an
    // unrelated call.
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A value read from a registry record that should be a mapping (a list);
// anything else counts as an empty one, as the registry's own routing reads it.
py::object dict_or_empty(py::handle value) {
    // A filled dict comes back as the same object, not a copy, so a write to the result would
    // reach the registry's record. Callers here only read it.
    if (PyDict_Check(value.ptr()) && truthy(value)) return py::reinterpret_borrow<py::object>(value);
    return py::dict();
}
py::object list_or_empty(py::handle value) {
    if (PyList_Check(value.ptr()) && truthy(value)) return py::reinterpret_borrow<py::object>(value);
    return py::list();
}

py::object name_of(py::handle self) { return self.attr("name"); }
py::object vehicle_of(py::handle self) { return self.attr("_vehicle"); }
py::object usd_path_of(py::handle self) { return self.attr("_usd_path"); }

// The instance's available domains as a set.
py::set available_set(py::handle self) {
    // Asked through the instance, so an overridden `available_domains` also decides which KPIs
    // `targets` and `current` show. Both build the set once per call and reuse it for each key.
    py::set out;
    for (py::handle domain : self.attr("available_domains")()) out.add(domain);
    return out;
}

// ---------------------------------------------------------------- module function

py::bool_ kpi_in_domains(py::object kpi_key, py::object available) {
    require_str(kpi_key, "kpi_key");
    require_set(available, "available");
    // One shared domain is enough: a KPI declared for domains A and B is available when the set
    // holds only B. A KPI with no declared domain is never available, since the loop then has
    // nothing to match.
    py::object domains = import_attr(kSolverModule, "get_kpi_domains")(kpi_key);
    for (py::handle domain : domains)
        if (contains(available, domain)) return py::bool_(true);
    return py::bool_(false);
}

// Goes through the module's `__dict__` instead of calling `kpi_in_domains` directly, so a
// replacement bound under that name is used by `targets` and `current` as well.
bool kpi_available(py::handle key, py::handle available) {
    return truthy(module_attr("_kpi_in_domains")(key, available));
}

// ---------------------------------------------------------------- construction and loading

void init(py::object self, py::object usd_path, py::object vehicle) {
    // The dict is checked before either attribute is set, so a refused call leaves the instance
    // without a half-made state. It is kept by reference: later changes to the caller's dict show
    // in the values derived here.
    require_dict(vehicle, "vehicle");
    py::setattr(self, "_usd_path", usd_path);
    py::setattr(self, "_vehicle", vehicle);
}

py::object load(py::object cls, py::object name_or_path) {
    require_str(name_or_path, "name_or_path");
    py::object find_product_usd = import_attr("torvel_platform.core.api", "_find_product_usd");
    py::object resolve_product_geometry = import_attr("torvel_platform.core.geometry_cache", "resolve_product_geometry");

    // A text that names an existing root file is used as it is; everything
    // else (a name, a folder, a missing file) is the host lookup's to find.
    py::object path = make_path(name_or_path);
    // The comparison is case-sensitive and knows two endings only. A path ending in `.usd` or
    // `.USDA` therefore goes to the host lookup even when the file exists.
    py::object suffix = path.attr("suffix");
    bool usd_suffix = suffix.equal(py::str(".usda")) || suffix.equal(py::str(".usdc"));
    py::object root;
    if (usd_suffix && truthy(path.attr("is_file")()))
        root = path.attr("resolve")();
    else
        root = find_product_usd(name_or_path);

    // The order matters: the spec is read last, after the layer-order and geometry steps have run
    // for this root, so that it reflects whatever they leave on disk.
    import_attr(kStageModule, "ensure_canonical_layer_order")(root);
    resolve_product_geometry(root.attr("parent"));
    py::object spec = module_attr("load_product")(py::str(root));
    // Calls the class that `load` was invoked on, so a subclass gets an instance of itself. Its
    // constructor must still accept the root path and the spec, in that order.
    return cls(root, spec);
}

// ---------------------------------------------------------------- identity

py::object name(py::object self) { return usd_path_of(self).attr("stem"); }

// The copy is shallow: adding or replacing a key in it leaves the instance's spec alone, but a
// nested dict or list is still shared with it.
py::object specs(py::object self) {
    py::object vehicle = vehicle_of(self);
    return vehicle.attr("copy")();
}

py::object usd_path(py::object self) { return usd_path_of(self); }

py::object product_dir(py::object self) { return usd_path_of(self).attr("parent"); }

// Names the product by the top and the bottom folder below `products`. For
// `/data/products/acme/v2/root.usda` the walk collects `v2`, then `acme`, stops at `products`, and
// returns `acme:v2`. Folders between the two are dropped, so `products/a/b/c/x.usda` gives `a:c`.
py::object product_identifier(py::object self) {
    py::object folder = usd_path_of(self).attr("parent");
    std::vector<py::object> names;
    while (true) {
        py::object folder_name = folder.attr("name");
        // The empty-name test ends the walk when no folder is called `products`: pathlib gives the
        // filesystem root and `.` an empty name, and their parent is themselves, so the loop would
        // otherwise not end.
        if (!truthy(folder_name) || folder_name.equal(py::str("products"))) break;
        names.push_back(folder_name);
        folder = folder.attr("parent");
    }
    // Reached when the file lies directly in `products` or in a folder without a name; the result
    // is then `products` or an empty text.
    if (names.empty()) return usd_path_of(self).attr("parent").attr("name");
    // Collected from the file's own folder upwards: the last is the top.
    if (names.size() == 1) return names.front();
    return join({names.back(), py::str(":"), names.front()});
}

// The identifier is read through `self`, so an override of `_product_identifier` also changes what
// is displayed here.
py::dict metadata(py::object self, py::object action) {
    require_str(action, "action");
    py::dict out;
    out["product"] = name_of(self);
    out["product_id"] = self.attr("_product_identifier")();
    out["action"] = action;
    return out;
}

// ---------------------------------------------------------------- targets and values

py::dict targets(py::object self) {
    // Builds the result in four passes whose order counts: authored values, then range names, then
    // derived plain values, then tolerances. With `target_cd_min` 20, `target_cd_max` 30 and
    // `target_cd_tol` 1, and `cd_min` and `cd_max` available, the result is `cd_min` 20.0,
    // `cd_max` 30.0, `cd` 25.0 and `target_cd_tol` 1.0.
    py::set available = available_set(self);
    py::object vehicle = vehicle_of(self);
    py::dict out;

    // The authored targets (plain, bounds and nominals) of available KPIs.
    for (py::handle item : vehicle.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        // Tolerances are left to the last pass. Taken here they would lose their prefix and be
        // subject to the availability filter.
        if (!has_prefix(key, "target_") || has_suffix(key, "_tol") || value.is_none()) continue;
        // 7 is the length of `target_`, so `target_cd_min` becomes `cd_min`. The two must change
        // together.
        py::object kpi = drop_prefix(key, 7);
        if (kpi_available(kpi, available)) out[kpi] = to_float(value);
    }

    // Range names, in the order they were first met.
    py::list ranges;
    // Range names are gathered into a list first because the next pass inserts into `out`, and a
    // dict must not grow while it is being iterated.
    for (auto item : out) {
        py::handle key = item.first;
        if (!has_any_suffix(key, {"_min", "_nominal", "_max"})) continue;
        // Splitting at the last underscore removes just the suffix: `lift_rear_max` gives
        // `lift_rear`. Up to three keys can lead to the same range, hence the duplicate test.
        py::object name = key.attr("rpartition")(py::str("_"))[py::int_(0)];
        if (!contains(ranges, name)) ranges.append(name);
    }

    // A plain value for each range without one: the nominal, else the midpoint.
    for (py::handle range : ranges) {
        // An authored plain target wins over both the nominal and the midpoint.
        if (out.contains(range)) continue;
        py::object nominal = out.attr("get")(join({py::reinterpret_borrow<py::object>(range), py::str("_nominal")}));
        py::object lo = out.attr("get")(join({py::reinterpret_borrow<py::object>(range), py::str("_min")}));
        py::object hi = out.attr("get")(join({py::reinterpret_borrow<py::object>(range), py::str("_max")}));
        // A range with only one bound and no nominal gets no plain value, because a midpoint needs
        // both ends. Its bound still stays in the result under its own key.
        if (!nominal.is_none())
            out[range] = nominal;
        else if (!lo.is_none() && !hi.is_none())
            out[range] = py::float_((lo.cast<double>() + hi.cast<double>()) / 2.0);
    }

    // Tolerances under their full key, whatever the domain.
    for (py::handle item : vehicle.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        // The prefix is kept for tolerances, so `target_cd_tol` can't be mistaken for a KPI named
        // `cd_tol`.
        if (!has_prefix(key, "target_") || !has_suffix(key, "_tol") || value.is_none()) continue;
        out[key] = to_float(value);
    }
    return out;
}

py::dict current(py::object self) {
    py::set available = available_set(self);
    py::dict out;
    for (py::handle item : vehicle_of(self).attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        // What remains after these skips are plain measured keys. Targets and benchmarks have
        // their own properties, and `product_` keys and range ends aren't reported as current
        // values.
        if (has_prefix(key, "target_") || has_prefix(key, "benchmark_") || has_prefix(key, "product_")) continue;
        if (has_any_suffix(key, {"_min", "_max", "_nominal"})) continue;
        // The text check has to come before `kpi_available`: the prefix and suffix tests let a
        // non-text key through, and `kpi_in_domains` would raise on it.
        if (value.is_none() || !PyUnicode_Check(key.ptr())) continue;
        if (kpi_available(key, available)) out[key] = value;
    }
    return out;
}

// Unlike `targets` and `current`, this applies no availability filter and keeps None values; 10 is
// the length of `benchmark_`.
py::dict benchmarks(py::object self) {
    py::dict out;
    for (py::handle item : vehicle_of(self).attr("items")()) {
        py::object key = item[py::int_(0)];
        if (has_prefix(key, "benchmark_")) out[drop_prefix(key, 10)] = item[py::int_(1)];
    }
    return out;
}

py::bool_ has_range_competitiveness(py::object self) {
    return py::bool_(contains(self.attr("available_domains")(), py::str("aero")));
}

// Passes the two root paths, not the specs held in memory, so changes made to either instance's
// spec dict have no part in the comparison.
py::object diff(py::object self, py::object other) {
    py::object diff_products = import_attr(kStageModule, "diff_products");
    return diff_products(py::str(usd_path_of(self)), py::str(other.attr("_usd_path")));
}

py::object range_competitiveness(py::object self, py::object cd) {
    require_real(cd, "cd");
    // The estimate is handed a plain float, whatever real number type the caller used.
    py::float_ value = to_float(cd);
    py::object estimate = import_attr("torvel_platform.core.range_estimate", "range_competitiveness");
    return estimate(vehicle_of(self), usd_path_of(self), value);
}

py::str repr(py::object self) {
    // Computes the full `targets` dict, registry lookups included, on each call. Without a `cd`
    // target the text ends in `cd_target=None)`.
    py::object cd = self.attr("targets").attr("get")(py::str("cd"));
    return join({py::str("Torvel("), py::str(name_of(self)), py::str(", cd_target="), py::str(cd), py::str(")")});
}

// ---------------------------------------------------------------- solver selection

py::list available_domains(py::object self) {
    // The set folds several solvers of one domain into a single entry, and sorting gives callers a
    // stable list in place of set order.
    py::set domains;
    for (py::handle row : module_attr("get_solvers_for_product")(name_of(self))) domains.add(row[py::str("domain")]);
    return builtin("sorted")(domains);
}

py::list known_domains() {
    py::object schemas = import_attr(kSolverModule, "get_domain_schemas")();
    return builtin("sorted")(schemas.attr("keys")());
}

py::object solvers() { return module_attr("list_domains")(); }

// Returns the text as given, but `set_solver`, `resolve_dispatch_backend` and `simulate` all pass
// their domain through it. An override must leave its own output unchanged, since `simulate`
// normalises once and the method it then calls does so again.
py::object normalise_domain(py::object /*cls*/, py::object domain) {
    require_str(domain, "domain");
    return domain;
}

// Looks at the whole registry and not at the product, so an alias returned here may still be
// refused by the product checks in `set_solver`.
py::set valid_backends_for_domain(py::object /*cls*/, py::object domain) {
    require_str(domain, "domain");
    py::set out;
    py::object enriched = import_attr(kSolverModule, "_all_enriched")();
    for (py::handle item : enriched.attr("items")()) {
        py::object alias = item[py::int_(0)];
        py::object record = item[py::int_(1)];
        py::object domains = PyDict_Check(record.ptr()) ? get(record, "domains") : py::none();
        // A record that isn't a dict, or that declares no domains, can't serve the requested one
        // and is passed over without an error.
        if (domains.is_none() || !truthy(domains)) continue;
        if (contains(domains, domain)) out.add(alias);
    }
    return out;
}

// The second line of an unknown-backend refusal: why a registered image
// solver does not qualify. Empty for an unknown alias or an endpoint solver.
py::str backend_hint(py::handle backend, py::handle domain) {
    // The cases run from least to most known: an unknown alias, a solver without an image, an
    // image not present locally, and finally a missing domain. The last message is right only
    // because `set_solver` calls this after the alias failed the domain lookup.
    py::object entry = import_attr(kSolverModule, "_all_solvers")().attr("get")(backend);
    if (entry.is_none() || !PyDict_Check(entry.ptr()) || !truthy(entry)) return py::str("");
    py::object image = get(entry, "image");
    if (image.is_none() || !truthy(image)) return py::str("");
    // `join` takes owned objects, so the borrowed handle needs its own reference. The alias goes
    // in without quotes here because it is part of a command to type.
    py::object backend_obj = py::reinterpret_borrow<py::object>(backend);
    py::object available = import_attr(kSolverModule, "_image_available_locally")(image);
    if (!truthy(available))
        return join({py::str("  Solver "), quoted(backend), py::str(" is registered (image "), py::str(image),
                     py::str(") but not available locally \u2014 run `torvel pull "), backend_obj,
                     py::str("` first.")});
    return join({py::str("  Solver "), quoted(backend), py::str(" is registered but declares no "), quoted(domain),
                 py::str(" domain.")});
}

// Validates a choice and describes it, but stores nothing in the instance: a later `simulate`
// without a solver still resolves its own. Refusals are raised as ValueError.
py::dict set_solver(py::object self, py::object domain, py::object backend) {
    require_str(domain, "domain");
    require_str(backend, "backend");
    domain = self.attr("_normalise_domain")(domain);
    py::object product = name_of(self);

    // `_valid_backends_for_domain` builds a new set per call, so adding `auto` changes no registry
    // data. Being in the set, `auto` also appears among the options of the error text.
    py::set valid = self.attr("_valid_backends_for_domain")(domain);
    valid.add(py::str("auto"));
    if (!valid.contains(backend)) {
        py::str hint = backend_hint(backend, domain);
        py::object options = builtin("sorted")(valid);
        py::str message = join({py::str("Unknown backend "), quoted(backend), py::str(" for domain "), quoted(domain),
                                py::str(". Options: "), py::repr(options)});
        if (truthy(hint)) message = join({message, py::str("\n"), hint});
        throw py::value_error(py::str(message));
    }

    py::object cfg = module_attr("get_solver_config")(backend);
    if (!cfg.is_none() && truthy(cfg)) {
        // The label is used in messages only; the alias stands in when the record has no name.
        py::object label = get(cfg, "name");
        if (label.is_none() || !truthy(label)) label = backend;

        // Product scope: a listed product, or the wildcard alone.
        py::object listed = list_or_empty(get(dict_or_empty(get(cfg, "scope")), "products"));
        // The star counts only as the sole entry. A list holding `*` and `x` is compared
        // literally, so product `y` would be refused.
        bool wildcard = py::len(listed) == 1 && py::str("*").equal(listed[py::int_(0)]);
        // A missing or empty list places no limit on the product, which is why it is tested before
        // membership.
        if (truthy(listed) && !wildcard && !contains(listed, product)) {
            // Entries are turned into text one by one because joining a list with a non-text entry
            // would raise a TypeError in place of the intended message.
            py::list names;
            for (py::handle entry : listed) names.append(py::str(entry));
            throw py::value_error(py::str(join({py::str(label), py::str(" is not compatible with "), quoted(product),
                                                py::str(". Compatible products: "),
                                                py::str(", ").attr("join")(names)})));
        }

        // The domain under which the solver serves this product.
        py::object entry = dict_or_empty(dict_or_empty(get(cfg, "products")).attr("get")(product));
        py::object served = get(entry, "domain");
        // A solver can list the domain and still serve this product under another. If its entry
        // says `thermal` and the request says `aero`, the choice is refused; without an entry the
        // check is skipped.
        if (!served.is_none() && truthy(served) && !served.equal(domain))
            throw py::value_error(py::str(join({py::str(label), py::str(" serves "), quoted(product),
                                                py::str(" under domain "), quoted(served), py::str(", not "),
                                                quoted(domain), py::str(".")})));
    }

    py::dict out;
    out["status"] = py::str("selected");
    out["domain"] = domain;
    out["backend"] = backend;
    out["product"] = product;
    return out;
}

// Takes the first row for the product whose domain matches, so the registry's row order decides
// between several solvers. Only when none matches does the domain's default apply, by its
// `domain_alias` if it has one, else by its name. With neither, a ValueError is raised.
py::object resolve_dispatch_backend(py::object self, py::object domain) {
    require_str(domain, "domain");
    domain = self.attr("_normalise_domain")(domain);
    for (py::handle row : module_attr("get_solvers_for_product")(name_of(self))) {
        py::object row_domain = row[py::str("domain")];
        if (row_domain.equal(domain)) return row[py::str("alias")];
    }
    py::object fallback = module_attr("default_solver_for")(domain);
    if (!fallback.is_none() && truthy(fallback)) {
        py::object alias = get(fallback, "domain_alias");
        if (!alias.is_none() && truthy(alias)) return alias;
        return get(fallback, "name");
    }
    throw py::value_error(py::str(join({py::str("No solver found for domain "), quoted(domain)})));
}

// ---------------------------------------------------------------- simulation dispatch

py::object keyword(const py::kwargs& kwargs, const char* name) {
    // A keyword left out and one passed as None look the same to the caller of this helper, so
    // `simulate` treats them alike.
    py::str key(name);
    if (kwargs.contains(key)) return kwargs[key];
    return py::none();
}

py::object simulate(py::object self, py::object domain, py::kwargs kwargs) {
    require_str(domain, "domain");
    py::object solver = keyword(kwargs, "solver");
    py::object overrides_arg = keyword(kwargs, "overrides");
    py::object attribution = keyword(kwargs, "attribution");
    require_str(solver, "solver", /*allow_none=*/true);
    require_dict(overrides_arg, "overrides", /*allow_none=*/true);
    require_dict(attribution, "attribution", /*allow_none=*/true);

    // Domain, solver and the overrides mapping (the caller's own when it
    // holds anything).
    domain = self.attr("_normalise_domain")(domain);
    py::object overrides = truthy(overrides_arg) ? overrides_arg : py::object(py::dict());

    // The backend: a named solver is checked, none is resolved.
    py::object backend;
    // None, an empty text and `auto` all lead to the resolver; any other name must pass
    // `set_solver`.
    if (truthy(solver) && !solver.equal(py::str("auto"))) {
        py::dict choice;
        choice["domain"] = domain;
        choice["backend"] = solver;
        // Called for its refusal alone; the returned dict is dropped. The arguments go by keyword,
        // so an override must keep the parameter names `domain` and `backend`.
        self.attr("set_solver")(**choice);
        backend = solver;
    } else {
        backend = self.attr("resolve_dispatch_backend")(domain);
    }

    // The gateway. One that cannot be used gets no run: the case, the
    // attribution and the product's files would go to whoever holds the port.
    py::object client_class = import_attr("torvel_platform.mcp.mcp_client", "SolverMCPClient");
    py::object ensure_gateway = import_attr("torvel_platform.core.gateway_control", "ensure_gateway");
    py::object gateway = ensure_gateway();
    // Only a dict whose status is `error` stops the run here; any other answer counts as a usable
    // gateway.
    if (PyDict_Check(gateway.ptr()) && get(gateway, "status").equal(py::str("error"))) {
        py::object error = get(gateway, "error");
        // Raising through the C API hands the interpreter's text over as it is, without a detour
        // through a C++ string. `error_already_set` then picks up the pending error.
        PyErr_SetObject(PyExc_RuntimeError, py::str(error).ptr());
        throw py::error_already_set();
    }

    // Process count and manoeuvre go into the overrides.
    py::object merge_solver_inputs = import_attr(kSolverModule, "merge_solver_inputs");
    // Both values must be in the overrides before the merge below, which is what carries them into
    // the case. The tests differ: an `nprocs` of 0 is written, while an empty `manoeuvre` is left
    // out.
    py::object nprocs = keyword(kwargs, "nprocs");
    if (!nprocs.is_none()) overrides[py::str("nprocs")] = nprocs;
    py::object manoeuvre = keyword(kwargs, "manoeuvre");
    if (truthy(manoeuvre)) overrides[py::str("manoeuvre")] = manoeuvre;

    // The case and its file inputs.
    py::object vehicle = vehicle_of(self);
    py::object product = name_of(self);
    py::object merged = merge_solver_inputs(vehicle, backend, overrides, py::arg("product_name") = product,
                                            py::arg("design_keys") = get(vehicle, "_design_keys"));
    py::object collect_file_inputs = import_attr(kSolverModule, "collect_file_inputs");
    // Works from the merged case, not the product spec, so file inputs named in the overrides are
    // taken into account.
    py::object geometry = collect_file_inputs(merged, backend, product);

    // The case text: block style, the case's own key order.
    py::object yaml = py::module_::import("yaml");
    // `safe_dump` writes basic Python types only and raises on other objects, so a case holding
    // one fails here, before a client is created.
    py::object case_yaml = yaml.attr("safe_dump")(merged, py::arg("default_flow_style") = false,
                                                  py::arg("sort_keys") = false);

    // The process count the run gets: the case's own, when it names one.
    if (merged.contains(py::str("nprocs"))) nprocs = merged[py::str("nprocs")];

    // One client, one run.
    py::dict request;
    // These keys become the keyword arguments of the client's `simulate` and must match its
    // parameter names. `nprocs` stays None when neither the caller nor the merged case names one.
    request["domain"] = domain;
    request["product_name"] = product;
    request["solver"] = backend;
    request["nprocs"] = nprocs;
    request["case_yaml"] = case_yaml;
    request["attribution"] = attribution;
    request["geometry"] = geometry;
    py::object client = client_class();
    py::object result = client.attr("simulate")(**request);
    // The exact check refuses dict subclasses too, so callers get either a plain dict or None.
    if (!result.is_none() && !PyDict_CheckExact(result.ptr()))
        throw py::type_error("The MCP client returned " + type_name(result) +
                             " for the simulation result (expected dict or None)");
    return result;
}

// ---------------------------------------------------------------- the class

// A C++ function that binds to the instance like a method of a class body.
py::object method(py::cpp_function fn) {
    // A built-in function stored in a class doesn't receive the instance when looked up on it.
    // This wrapper adds that binding; without it, `self` would be missing from the call. It
    // returns a new reference, so the result is stolen.
    PyObject* wrapped = PyInstanceMethod_New(fn.ptr());
    if (wrapped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

py::object property(py::cpp_function fget, const char* doc) {
    // With no setter or deleter given, assigning to or deleting one of these attributes raises
    // AttributeError.
    return builtin("property")(fget, py::none(), py::none(), py::str(doc));
}

py::object build_product_facade() {
    // The type object is static and owned by the interpreter, so it is borrowed; stealing would
    // release a reference that this code never held.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object classmethod = builtin("classmethod");
    py::object staticmethod = builtin("staticmethod");

    py::dict annotations;
    annotations["_usd_path"] = py::module_::import("pathlib").attr("Path");
    annotations["_vehicle"] = builtin("dict");

    py::dict ns;
    // Set by hand because `type()` would otherwise take the module name from whichever Python
    // frame is running the import. Pickling looks the class up by this name and the qualified
    // name.
    ns["__module__"] = py::str(kModule);
    ns["__qualname__"] = py::str("ProductFacade");
    ns["__doc__"] = py::str("One product: its root USD file and the product spec read from it when it was loaded.");
    ns["__annotations__"] = annotations;

    // pybind11 treats a function named __init__ as a constructor of its own
    // classes, so the function carries another name.
    ns["__init__"] = method(py::cpp_function(&init, py::name("_init"), py::arg("self"), py::arg("usd_path"),
                                             py::arg("vehicle"), "Hold the root file and the product spec."));
    // `classmethod` does its own binding and passes the class first, so `method()` isn't needed
    // around these functions.
    ns["load"] = classmethod(py::cpp_function(&load, py::name("load"), py::arg("cls"), py::arg("name_or_path"),
                                              "Find, order, resolve and read a product; an instance of `cls`."));
    ns["name"] = property(py::cpp_function(&name, py::name("name"), py::arg("self")), "The root file's stem.");
    ns["specs"] = property(py::cpp_function(&specs, py::name("specs"), py::arg("self")),
                           "A shallow copy of the product spec.");
    ns["available_domains"] =
        method(py::cpp_function(&available_domains, py::name("available_domains"), py::arg("self"),
                                "The sorted domains in which some registered solver handles the product."));
    ns["has_range_competitiveness"] =
        property(py::cpp_function(&has_range_competitiveness, py::name("has_range_competitiveness"), py::arg("self")),
                 "Whether 'aero' is one of the product's available domains.");
    ns["targets"] = property(py::cpp_function(&targets, py::name("targets"), py::arg("self")),
                             "The KPI targets of the available domains, with ranges and tolerances.");
    ns["benchmarks"] = property(py::cpp_function(&benchmarks, py::name("benchmarks"), py::arg("self")),
                                "Benchmark reference values, prefix removed.");
    ns["current"] = property(py::cpp_function(&current, py::name("current"), py::arg("self")),
                             "The latest values of the KPIs of the available domains.");
    ns["_known_domains"] = staticmethod(
        py::cpp_function(&known_domains, py::name("_known_domains"), "The sorted names of every domain schema."));
    ns["_normalise_domain"] =
        classmethod(py::cpp_function(&normalise_domain, py::name("_normalise_domain"), py::arg("cls"),
                                     py::arg("domain"), "The domain as the registry spells it (unchanged)."));
    ns["_valid_backends_for_domain"] = classmethod(
        py::cpp_function(&valid_backends_for_domain, py::name("_valid_backends_for_domain"), py::arg("cls"),
                         py::arg("domain"), "The aliases of every registered solver serving the domain."));
    // The default makes `set_solver("aero")` a check of the domain with `auto`, which is in the
    // valid set for any domain.
    ns["set_solver"] = method(py::cpp_function(&set_solver, py::name("set_solver"), py::arg("self"), py::arg("domain"),
                                               py::arg("backend") = py::str("auto"),
                                               "Check that a solver may run a domain for this product."));
    ns["resolve_dispatch_backend"] =
        method(py::cpp_function(&resolve_dispatch_backend, py::name("resolve_dispatch_backend"), py::arg("self"),
                                py::arg("domain"), "The solver that runs a domain when the caller names none."));
    ns["simulate"] = method(py::cpp_function(&simulate, py::name("simulate"), py::arg("self"), py::arg("domain"),
                                             "Run one simulation of the product through the local gateway."));
    ns["metadata"] = method(py::cpp_function(&metadata, py::name("metadata"), py::arg("self"), py::arg("action"),
                                             "Product, identifier and action, for display above an action."));
    ns["usd_path"] = property(py::cpp_function(&usd_path, py::name("usd_path"), py::arg("self")),
                              "The product's root USD file.");
    ns["product_dir"] = property(py::cpp_function(&product_dir, py::name("product_dir"), py::arg("self")),
                                 "The folder that holds the root file.");
    ns["solvers"] = staticmethod(
        py::cpp_function(&solvers, py::name("solvers"), "The registry's domain records with their solvers."));
    ns["diff"] = method(py::cpp_function(&diff, py::name("diff"), py::arg("self"), py::arg("other"),
                                         "Attribute differences against another product, read from disk."));
    ns["range_competitiveness"] =
        method(py::cpp_function(&range_competitiveness, py::name("range_competitiveness"), py::arg("self"),
                                py::arg("cd"), "The driving-range report at drag coefficient `cd`."));
    ns["_product_identifier"] =
        method(py::cpp_function(&product_identifier, py::name("_product_identifier"), py::arg("self"),
                                "Programme and variant, from the folders below the products folder."));
    ns["__repr__"] = method(py::cpp_function(&repr, py::name("__repr__"), py::arg("self")));
    // Equivalent to a class statement with `object` as its base. No `__slots__` is declared, so
    // instances have the `__dict__` in which `init` stores its two attributes.
    return type(py::str("ProductFacade"), py::make_tuple(builtin("object")), ns);
}

}  // namespace

PYBIND11_MODULE(product_facade, m) {
    m.doc() = "The product facade: loading, identity, targets and values, solver selection and dispatch.";

    // These names are the ones `module_attr` looks up later, so renaming one here breaks its
    // callers at run time, not at build time. The stage and solver modules are imported while this
    // one loads; the others wait until a call needs them.
    m.attr("load_product") = import_attr(kStageModule, "load_product");
    m.attr("default_solver_for") = import_attr(kSolverModule, "default_solver_for");
    m.attr("get_solver_config") = import_attr(kSolverModule, "get_solver_config");
    m.attr("get_solvers_for_product") = import_attr(kSolverModule, "get_solvers_for_product");
    m.attr("list_domains") = import_attr(kSolverModule, "list_domains");

    m.attr("ProductFacade") = build_product_facade();

    // Registered after the class is built, which works because `kpi_available` looks the name up
    // only when a target or current value is requested.
    m.def("_kpi_in_domains", &kpi_in_domains, py::arg("kpi_key"), py::arg("available"),
          "Whether some domain of `available` declares the KPI (bounds and nominals count).");
}
