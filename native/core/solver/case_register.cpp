// Registering, removing and listing user solvers, and the image digest that a
// registration certificate is signed over.
#include "case.hpp"

namespace torvel::solver::cases {

namespace {

constexpr double kDigestTimeout = 10.0;

// The alias derived from an image reference: its last path segment, cut at
// the first ":", with the "torvel-solver-" and then "solver-" prefixes removed
// wherever they occur.
std::string derive_alias(std::string ref) {
    // Example: "host:5000/team/torvel-solver-beam:1.2" becomes "torvel-solver-beam:1.2", then
    // "torvel-solver-beam", then "beam". The path goes first, since cutting at the first colon of
    // the full reference would leave just "host".
    if (auto slash = ref.rfind('/'); slash != std::string::npos) ref = ref.substr(slash + 1);
    if (auto colon = ref.find(':'); colon != std::string::npos) ref = ref.substr(0, colon);
    // The longer prefix must come first: removing "solver-" from "torvel-solver-beam" would leave
    // "torvel-beam". Each search restarts at the beginning, so a match formed by an earlier
    // removal is found too.
    for (const std::string cut : {"torvel-solver-", "solver-"}) {
        for (auto at = ref.find(cut); at != std::string::npos; at = ref.find(cut))
            ref.erase(at, cut.size());
    }
    return ref;
}

bool is_builtin(py::handle alias) {
    py::object defaults = reg("_load_defaults")();
    py::object solvers = get(defaults, "solvers");
    return truthy(solvers) && solvers.contains(alias);
}

// After a save (which drops the merged view): the alias's enriched record and
// the KPI-to-domains map are dropped too.
void reset_derived_state(py::handle alias) {
    // The None default keeps pop from raising when the alias has no cached record.
    reg("_IN_MEMORY_CACHE").attr("pop")(alias, py::none());
    state_set(kModule, "_kpi_domains_cache", py::none());
}

}  // namespace

// Returns the text after "@sha256:" in the first repository digest that has it, or None. Ordinary
// failures also end in None, so callers treat a digest as optional.
py::object get_image_digest(py::object image) {
    require_str(image, "image");
    try {
        const std::string ref = utf8(image);
        // A reference that looks like an option would be parsed by docker as a flag rather than as
        // an image name.
        if (looks_like_option(ref)) return py::none();
        auto done = run_program({"docker", "image", "inspect", ref, "--format", "{{json .RepoDigests}}"},
                                kDigestTimeout);
        if (!done) return py::none();
        py::object status = done->attr("returncode");
        if (!status.equal(py::int_(0))) return py::none();
        py::object digests = import_attr("json", "loads")(done->attr("stdout"));
        // An image without repository digests can give null or an empty list; null loads as None,
        // which the loop below could not iterate.
        if (!truthy(digests)) return py::none();
        py::str marker("@sha256:");
        for (py::handle entry : digests) {
            int found = PySequence_Contains(entry.ptr(), marker.ptr());
            if (found < 0) throw py::error_already_set();
            if (found == 1) return entry.attr("split")(marker, 1)[py::int_(1)].attr("strip")();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

// The steps run from manifest to alias, built-in check, certificate and save. The refusals come
// before the save, so a refused image leaves the user registry unchanged.
py::object register_external_solver(py::object image, py::object alias) {
    require_str(image, "image");
    require_str(alias, "alias", /*allow_none=*/true);
    const std::string ref = utf8(image);
    if (looks_like_option(ref))
        return registry_error(py::str("Image reference '" + ref + "' is refused: it must not begin with '-'."), true);

    py::object record = reg("extract_solver_manifest")(image);
    if (record.is_none()) {
        return registry_error(msg("No valid solver.yaml found in {}. See {} for the spec.", image,
                                 reg("_SOLVER_CONTRACT_URL")),
                             true);
    }
    // Extraction has three outcomes: None for no valid manifest, an error mapping that is passed
    // on unchanged, and a record to register.
    if (is_dict(record) && get(record, "status").equal(py::str("error"))) return record;

    // A given alias wins over the derived one. Derivation can come out empty, as with
    // "team/solver-:1", and the check below then asks for an explicit alias.
    py::str name = truthy(alias) ? py::str(alias) : py::str(derive_alias(ref));
    if (!truthy(name)) {
        return registry_error(msg("Cannot derive a solver alias from '{}' — register it with an explicit alias.", image),
                             true);
    }
    // Overwrites an alias from the manifest, so the saved record agrees with the key it is stored
    // under.
    record["alias"] = name;
    if (is_builtin(name)) {
        return registry_error(msg("Cannot register '{}' — a built-in solver already uses this name.", name), true);
    }

    py::object digest = get_image_digest(image);
    // The certificate is optional: without a digest, or when signing fails, registration goes on
    // and this step adds no `cert` to the record.
    if (!digest.is_none() && truthy(digest)) {
        py::object sign = import_attr("torvel_platform.core.solver_seal", "sign_solver_cert");
        try {
            record["cert"] = sign(py::arg("alias") = name, py::arg("image") = image,
                                  py::arg("image_digest") = digest, py::arg("scope") = get(record, "scope"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (py::builtin_exception&) {
        }
    }

    // Load, change and save under the registry's writer lock; a registry file
    // that cannot be read safely is reported and left as it is.
    py::object failed = update_user_registry([&](py::dict solvers) {
        // Registering an alias again replaces its earlier entry as a whole; nothing is merged.
        solvers[name] = record;
        return true;
    });
    if (!failed.is_none()) return failed;
    // Runs only after a successful update; clearing earlier would let a read in between refill the
    // caches from the old registry.
    reset_derived_state(name);
    slog("info", "Registered external solver '%s' from %s", name, image);

    py::dict out;
    out["status"] = "ok";
    out["solver"] = record;
    return out;
}

py::object unregister_external_solver(py::object alias) {
    require_str(alias, "alias");
    if (is_builtin(alias)) return registry_error(msg("'{}' is a built-in solver and cannot be removed.", alias), false);

    // Set inside the callback so that a failed update and an alias that was not registered can be
    // told apart afterwards.
    bool known = false;
    py::object failed = update_user_registry([&](py::dict solvers) {
        known = solvers.contains(alias);
        if (known) solvers.attr("__delitem__")(alias);
        // Returning false for an unknown alias signals that the mapping was not changed.
        return known;
    });
    if (!failed.is_none()) return failed;
    if (!known) return registry_error(msg("No registered solver named '{}'.", alias), false);
    reset_derived_state(alias);
    slog("info", "Unregistered external solver '%s'", alias);

    py::dict out;
    out["status"] = "ok";
    out["message"] = msg("Unregistered solver '{}'.", alias);
    return out;
}

py::object list_external_solvers() {
    py::list out;
    py::object solvers = reg("_load_user_registry")();
    for (py::handle item : solvers.attr("items")()) {
        py::object value = item[py::int_(1)];
        // The merged view leaves such entries out as well; listing goes on.
        if (!is_dict(value)) {
            slog("warning", "Solver '%s' in the user registry is not a mapping - ignored", item[py::int_(0)]);
            continue;
        }
        // The alias goes into a copy, so the loaded registry entry is not altered; the registry
        // key replaces an alias stored in the entry.
        py::dict entry = dict_copy(value);
        entry["alias"] = item[py::int_(0)];
        out.append(entry);
    }
    return out;
}

}  // namespace torvel::solver::cases
