// The public registry document: listing, and promotion of user solvers that
// it marks as validated.
#include "case.hpp"

#include <torvel/yaml_bounds.hpp>

namespace torvel::solver::cases {

namespace {

constexpr int kFetchTimeout = 10;

}  // namespace

// Returns (solvers, None) or (None, message). Ordinary errors while opening, reading, decoding or
// parsing become the message, so callers check the second element instead of catching exceptions.
// None as the URL selects the registry's default address.
py::object fetch_public_registry(py::object registry_url) {
    require_str(registry_url, "registry_url", /*allow_none=*/true);
    py::object url = registry_url.is_none() ? reg("_PUBLIC_REGISTRY_URL") : registry_url;

    py::object document;
    try {
        py::object urlopen = import_attr("torvel_platform.net", "urlopen");
        py::object response = urlopen(url, py::arg("timeout") = kFetchTimeout);
        py::object body;
        // This is Python's `with` statement written out: once __enter__ has succeeded, __exit__ is
        // called whether or not the read fails.
        py::object entered = response.attr("__enter__")();
        try {
            body = entered.attr("read")();
        } catch (py::error_already_set& e) {
            // The result of __exit__ is ignored, so a response cannot suppress the error; it is
            // rethrown to the outer handler.
            response.attr("__exit__")(e.type(), e.value(), e.trace());
            throw;
        }
        response.attr("__exit__")(py::none(), py::none(), py::none());
        py::object text = body.attr("decode")("utf-8");
        // One whose aliases expand too far fails like one that does not parse.
        document = load_yaml_bounded_raising(text, import_attr("yaml", "SafeLoader"),
                                             "The public registry document");
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // can still stop the process.
        if (!e.matches(PyExc_Exception)) throw;
        py::object exc = e.value();
        slog("debug", "Failed to fetch public registry: %s", exc);
        return py::make_tuple(py::none(), "Could not reach solver registry: " + text_of(exc));
    }

    const py::str invalid("Invalid registry format");
    if (!is_dict(document)) return py::make_tuple(py::none(), invalid);
    // A document without `solvers` counts as a valid, empty registry, whereas a `solvers` that is
    // not a mapping is a format error.
    py::object solvers = get(document, "solvers", py::dict());
    if (!is_dict(solvers)) return py::make_tuple(py::none(), invalid);
    return py::make_tuple(solvers, py::none());
}

py::object list_public_solvers(py::object registry_url) {
    py::tuple fetched = fetch_public_registry(registry_url);
    if (truthy(fetched[1])) return registry_error(fetched[1], /*configuration=*/false);
    py::dict out;
    out["status"] = "ok";
    out["solvers"] = fetched[0];
    return out;
}

// Promotes user entries to "validated" when the public registry marks the same alias so. It only
// raises tiers: an entry whose public record has another tier is left alone, and no solver is
// added.
py::object update_solver_tiers(py::object registry_url) {
    py::tuple fetched = fetch_public_registry(registry_url);
    if (truthy(fetched[1])) return registry_error(fetched[1], /*configuration=*/false);
    py::dict public_solvers = fetched[0];

    py::dict out;
    out["status"] = "ok";
    if (public_solvers.empty()) {
        out["message"] = "Public registry is empty — nothing to sync yet (coming soon)";
        out["updated"] = py::list();
        return out;
    }

    const py::str validated("validated");
    py::list updated;
    // The callback's result tells whether anything changed: it is true only if at least one entry
    // was promoted.
    py::object failed = update_user_registry([&](py::dict user) {
        for (auto item : public_solvers) {
            py::object record = py::reinterpret_borrow<py::object>(item.second);
            // A public record without a tier counts as "community" and promotes nothing.
            if (!record.attr("get")("tier", "community").equal(validated)) continue;
            if (!user.contains(item.first)) continue;
            py::object entry = user[item.first];
            // A public record that names its image vouches for that image only.
            py::object public_image = record.attr("get")("image");
            // If the public record names r:2 and the user entry has r:1, the entry is skipped; if
            // the public record names no image, the alias alone decides.
            if (truthy(public_image) && !public_image.equal(entry.attr("get")("image"))) continue;
            // Entries already validated are not reported, so a second run against the same
            // registry lists no updates.
            if (entry.attr("get")("tier").equal(validated)) continue;
            // `entry` refers to the object held inside `user`, so this assignment changes the
            // registry mapping in place.
            entry["tier"] = validated;
            updated.append(item.first);
        }
        return !updated.empty();
    });
    // Returning before the log lines ensures that no promotion is announced for an update that
    // failed.
    if (!failed.is_none()) return failed;
    for (py::handle alias : updated)
        slog("info", "Updated tier for '%s': community → validated", alias);

    if (!updated.empty()) {
        out["message"] = py::str("Updated " + std::to_string(updated.size()) + " solver(s)");
    } else {
        // The count covers all public entries, not just those the user has: 1 reads "1 public
        // entry", 3 reads "3 public entries".
        const size_t n = public_solvers.size();
        out["message"] = py::str("Checked " + std::to_string(n) + " public entr" + (n == 1 ? "y" : "ies") +
                                 " — all solver tiers up to date");
    }
    out["updated"] = updated;
    return out;
}

}  // namespace torvel::solver::cases
