// The solver contract (solver.yaml): reading it out of an image and turning it
// into the one record shape every reader of the registry uses.
#include "solver.hpp"

#include <torvel/yaml_bounds.hpp>

namespace torvel::solver {

namespace {

// Turns a solver's contract document into one record with a fixed set of keys, so that readers
// need not care what the contract left out. Text read out of an image is parsed under an expansion
// bound, checked for a name and passed to the normaliser; a document from elsewhere can enter at
// the normaliser directly. There, products and tests are cleaned entry by entry, and the record's
// domains are derived from the products that survive. A contract without KPIs gives an error
// mapping instead of a record, so callers must check which of the two they received.
const char* const kInputTypes[] = {"int", "float", "bool", "str", "list", "path"};

// The exact check turns away subclasses of str as well as other types, so the comparison below
// works on plain text. Matching is case-sensitive: "float" passes, "Float" does not.
bool is_input_type(py::handle type) {
    if (!PyUnicode_CheckExact(type.ptr())) return false;
    std::string t = utf8(type);
    for (const char* name : kInputTypes)
        if (t == name) return true;
    return false;
}

// Booleans pass too, because Python's bool is a subclass of int. None, lists and mappings do not.
bool is_scalar_value(py::handle v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyUnicode_Check(v.ptr());
}

// Reads a file out of an image through the container-images module, imported
// at each call.
py::object cat_file(const std::string& image, const char* path) {
    py::object text = import_attr("torvel_platform.core.container_tools", "docker_cat")(image, path);
    if (!text.is_none() && !is_str(text))
        throw py::type_error("docker_cat returned " + type_name(text) + ", expected str or None");
    return text;
}

// Gives None when the reference is refused, the file is missing or empty, the YAML is invalid or
// the name is absent. The normaliser's error mapping is passed on unchanged, and Python errors
// other than YAML ones reach the caller.
py::object extract_solver_manifest(py::object image) {
    require_str(image, "image");
    std::string ref = utf8(image);
    if (looks_like_option(ref)) {
        mlog("warning", "Refusing image reference %r: it reads as an option", image);
        return py::none();
    }
    py::object text = cat_file(ref, "/solver/solver.yaml");
    if (text.is_none() || !truthy(text)) {
        mlog("debug", "No /solver/solver.yaml in %s", image);
        return py::none();
    }
    py::object yaml = attr("yaml");
    py::object doc;
    try {
        // The record keeps the document and registration writes it out
        // again: a contract whose aliases expand too far is not read.
        doc = load_yaml_bounded(text, yaml.attr("SafeLoader"), "The solver contract");
    } catch (py::error_already_set& e) {
        if (!e.matches(yaml.attr("YAMLError"))) throw;
        mlog("warning", "Invalid solver.yaml in %s: %s", image, e.value());
        return py::none();
    } catch (py::value_error& refused) {
        // The bounded loader's refusal arrives as a C++ exception, not as a raised Python error,
        // so the handler above does not catch it.
        mlog("warning", "Invalid solver.yaml in %s: %s", image, py::str(refused.what()));
        return py::none();
    }
    if (!is_dict(doc) || !py::reinterpret_borrow<py::dict>(doc).contains("name")) {
        mlog("warning", "solver.yaml in %s missing required 'name' field", image);
        return py::none();
    }
    return call_attr("_normalize_manifest", doc, py::arg("image") = image);
}

// Cleans tests one at a time, so a bad one is left out without affecting the rest. Names become
// text; if `7` and `"7"` both occur, the later one replaces the earlier.
py::dict parse_tests_section(py::handle raw) {
    py::dict out;
    if (!is_dict(raw)) return out;
    // Owned entries throughout: a manifest handed in by a caller may hold
    // keys whose text form changes the mapping being read.
    for (auto& [test_name, decl] : dict_items(raw)) {
        if (!is_dict(decl)) continue;
        py::object params = dict_get_or(decl, "parameters", py::none());
        // Missing, null or empty parameters mean a test without parameters, which is kept. A
        // non-empty value that is not a mapping drops the test.
        if (!truthy(params)) params = py::dict();
        if (!is_dict(params)) continue;
        bool ok = true;
        py::dict clean;
        for (auto& [name, value] : dict_items(params)) {
            // One unsuitable value rejects the whole test: `{speed: 3, mesh: [1, 2]}` is dropped,
            // not reduced to `speed`, since the test would otherwise run with other settings than
            // declared.
            if (!is_scalar_value(value)) {
                ok = false;
                break;
            }
            clean[py::str(name)] = value;
        }
        if (!ok) continue;
        py::list products;
        py::object raw_products = dict_get_or(decl, "products", py::none());
        if (truthy(raw_products) && is_list(raw_products)) {
            for (auto name : raw_products) products.append(py::str(name));
        }
        py::dict test;
        auto description = dict_get(decl, "description");
        test["description"] = description ? py::str(*description) : py::str("");
        test["parameters"] = clean;
        test["products"] = products;
        out[py::str(test_name)] = test;
    }
    return out;
}

// The fallback is used when the lookup finds nothing, not when it finds something falsy, so an
// explicit `gpu: false` or an empty text stays as declared. The type is not checked; callers that
// need a mapping test for it themselves.
py::object or_default(py::handle d, const char* key, py::object fallback) {
    auto v = dict_get(d, key);
    return v ? *v : fallback;
}

// One product declaration: inputs that pass the type check, text description,
// domain as declared (a domain that is not a text is dropped with a warning).
py::dict clean_product(py::handle solver_name, py::handle product, py::handle decl) {
    py::object inputs = dict_get_or(decl, "inputs", py::none());
    if (!truthy(inputs)) inputs = py::dict();
    if (!is_dict(inputs)) {
        mlog("warning", "solver %s: product %r has 'inputs' that are not a mapping - ignored",
             solver_name, product);
        inputs = py::dict();
    }
    py::dict clean_inputs;
    for (auto& [input_name, in] : dict_items(inputs)) {
        if (!is_dict(in)) continue;
        // An input without a type counts as a float: `{default: 0.3}` becomes type "float",
        // default 0.3, no minimum or maximum and an empty description.
        py::object type = or_default(in, "type", py::str("float"));
        if (!is_input_type(type)) {
            // A container as type, such as `[float]`, is a malformed contract and gets a warning.
            // An unlisted name such as "double" is noted at debug level. Both inputs are skipped.
            if (PyList_Check(type.ptr()) || PyDict_Check(type.ptr()) || PySet_Check(type.ptr())) {
                mlog("warning", "solver %s: input '%s' of product %r has a malformed type - skipped",
                     solver_name, input_name, product);
            } else {
                mlog("debug", "Skipping input '%s' with unknown type '%s'", input_name, type);
            }
            continue;
        }
        py::dict spec;
        spec["type"] = type;
        spec["default"] = or_default(in, "default", py::none());
        spec["min"] = or_default(in, "min", py::none());
        spec["max"] = or_default(in, "max", py::none());
        auto description = dict_get(in, "description");
        spec["description"] = description ? py::str(*description) : py::str("");
        clean_inputs[input_name] = spec;
    }
    py::dict out;
    out["inputs"] = clean_inputs;
    auto description = dict_get(decl, "description");
    out["description"] = description ? py::str(*description) : py::str("");
    py::object domain = or_default(decl, "domain", py::none());
    if (truthy(domain) && !is_str(domain)) {
        mlog("warning", "solver %s: product %r declares a domain that is not a text (%r) - ignored",
             solver_name, product, domain);
        domain = py::none();
    }
    out["domain"] = domain;
    // Also reached after a non-text domain was dropped above, which then logs two warnings. The
    // product stays in the record but adds nothing to its domains.
    if (!truthy(domain)) {
        mlog("warning", "solver %s: product %r has no 'domain' declared — unroutable", solver_name,
             product);
    }
    return out;
}

py::dict normalize_manifest(py::object manifest, py::object image) {
    require_dict(manifest, "manifest");
    require_str(image, "image", /*allow_none=*/true);
    py::dict doc = py::reinterpret_borrow<py::dict>(manifest);
    bool has_image = !image.is_none() && truthy(image);

    py::object kpis = or_default(doc, "kpis", py::none());
    // Checked before the name, so a document lacking both yields the error mapping, not a
    // KeyError.
    if (!truthy(kpis) || !is_dict(kpis)) {
        std::string who = has_image ? utf8(image) : std::string("solver");
        return registry_error("No 'kpis' section in solver.yaml for " + who +
                                  ". Every solver must declare its KPIs inline in solver.yaml. See " +
                                  text_of(attr("_SOLVER_CONTRACT_URL")) + " for the spec.",
                              /*configuration=*/true);
    }
    auto name = dict_get(doc, "name");
    // Image contracts had their name checked earlier, but endpoint documents and direct callers
    // can get here without one. The endpoint path catches this error and falls back to the
    // registry entry.
    if (!name) throw py::key_error("name");

    py::dict rec;
    rec["name"] = *name;
    auto version = dict_get(doc, "version");
    rec["version"] = version ? py::str(*version) : py::str("unknown");
    // A placeholder that the first product domain replaces further down. Setting it here also
    // fixes the key's place in the record's order.
    rec["domain"] = "unknown";
    rec["kind"] = or_default(doc, "kind", py::str("physics"));
    rec["differentiable"] = or_default(doc, "differentiable", py::bool_(false));
    rec["origin"] = "external";
    py::list entrypoint;
    entrypoint.append("python");
    entrypoint.append("/solver/run.py");
    entrypoint.append("/case");
    rec["entrypoint"] = or_default(doc, "entrypoint", entrypoint);
    rec["gpu"] = or_default(doc, "gpu", py::bool_(false));
    rec["shm_size"] = or_default(doc, "shm_size", py::none());
    rec["run_as_root"] = or_default(doc, "run_as_root", py::bool_(false));
    rec["container_type"] = or_default(doc, "container_type", py::str("per-call"));
    if (has_image) rec["image"] = image;
    rec["contract_version"] = or_default(doc, "contract_version", py::str(""));
    rec["description"] = or_default(doc, "description", py::str(""));
    py::dict scope;
    scope["products"] = py::list();
    scope["sub_components"] = py::list();
    rec["scope"] = or_default(doc, "scope", scope);
    rec["overrides"] = or_default(doc, "overrides", py::dict());
    // Tier and origin are constants, whatever the document says, so a contract cannot raise its
    // own tier. Enrichment later overwrites both with the registry's values.
    rec["tier"] = "community";
    py::dict kpi_spec;
    kpi_spec["kpis"] = kpis;
    rec["kpi_spec"] = kpi_spec;

    py::object compute_src = or_default(doc, "compute", py::dict());
    if (!is_dict(compute_src)) {
        mlog("warning", "solver %s: 'compute' is not a mapping - ignored", *name);
        compute_src = py::dict();
    }
    py::dict compute;
    compute["parallelism"] = or_default(compute_src, "parallelism", py::str("none"));
    compute["default_cores"] = or_default(compute_src, "default_cores", py::none());
    compute["requirements"] = or_default(compute_src, "requirements", py::dict());
    compute["arch"] = or_default(compute_src, "arch", py::none());
    rec["compute"] = compute;

    py::dict products;
    py::object raw_products = or_default(doc, "products", py::none());
    if (truthy(raw_products) && is_dict(raw_products)) {
        for (auto& [product, decl] : dict_items(raw_products)) {
            if (!is_dict(decl)) continue;
            products[product] = clean_product(*name, product, decl);
        }
    }
    rec["products"] = products;

    py::list domains;
    for (auto item : products) {
        py::object domain = py::reinterpret_borrow<py::dict>(item.second)["domain"];
        if (!truthy(domain)) continue;
        // Keeps the first occurrence of each domain in product order: products declaring aero,
        // thermal, aero give `["aero", "thermal"]`, and the record's main domain becomes "aero".
        if (!domains.contains(domain)) domains.append(domain);
    }
    rec["domains"] = domains;
    if (py::len(domains) > 0) rec["domain"] = domains[0];

    auto display = dict_get(doc, "display_metadata");
    if (display && is_dict(*display) && truthy(*display)) rec["display_metadata"] = *display;
    rec["tests"] = parse_tests_section(or_default(doc, "tests", py::none()));
    // Left out unless it is a mapping with a non-empty name, so the presence of the key tells
    // readers that a named service was declared.
    auto service = dict_get(doc, "service");
    if (service && is_dict(*service) && truthy(dict_get_or(*service, "name", py::none())))
        rec["service"] = *service;
    return rec;
}

}  // namespace

// Other code here reaches `_normalize_manifest` and `extract_solver_manifest` by these Python
// names. Renaming one without its `call_attr` uses compiles but fails at run time.
void bind_contract(py::module_& m) {
    m.def("extract_solver_manifest", &extract_solver_manifest, py::arg("image"),
          "Read /solver/solver.yaml out of an image: a SolverRecord, the error mapping, or None.");
    m.def("_normalize_manifest", &normalize_manifest, py::arg("manifest"), py::arg("image") = py::none(),
          "Normalise a parsed solver.yaml into a SolverRecord (or the error mapping).");
    m.def(
        "_parse_tests_section", [](py::object raw) -> py::object { return parse_tests_section(raw); },
        py::arg("raw"), "Clean the tests section of a solver.yaml: name -> ScenarioTest.");
}

}  // namespace torvel::solver
