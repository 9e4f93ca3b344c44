// Provenance records, run fingerprints, attribution and image digests.
#include "provenance.hpp"

#include <torvel/yaml_bounds.hpp>

#include <string>
#include <vector>

namespace torvel::provenance {

namespace {

// Seconds the container client may take for one query.
constexpr double kDigestTimeout = 10.0;

// Looks up Python names under kModule. The record code reaches get_image_digest,
// compute_run_fingerprint, the clock and the local-time helpers through it, so those attribute
// names must stay in step with the strings used below.
constexpr ModuleAttr module_attr{kModule};

// The case mapping of a case text: its YAML mapping, any other YAML value
// under "case", or the text itself under "raw_case_yaml" when it does not
// parse (or the YAML library cannot be loaded). A text whose aliases expand
// beyond the bound is refused (ValueError), not hashed as raw text: its
// value would be written out in full here.
py::dict case_mapping(const py::object& case_yaml) {
    // PyUnicode_GET_LENGTH needs a real str, which the caller's require_str has ensured. Empty
    // text gives an empty mapping instead of going through the parser.
    if (PyUnicode_GET_LENGTH(case_yaml.ptr()) == 0) return py::dict();
    py::object parsed;
    try {
        py::object loader = py::module_::import("yaml").attr("SafeLoader");
        parsed = load_yaml_bounded(case_yaml, loader, "The case text");
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they propagate instead
        // of turning into a raw-text case. A C++ py::value_error is not an error_already_set and
        // would pass this handler by as well.
        if (!e.matches(PyExc_Exception)) throw;
        py::dict raw;
        raw["raw_case_yaml"] = case_yaml;
        return raw;
    }
    if (PyDict_Check(parsed.ptr())) return py::reinterpret_borrow<py::dict>(parsed);
    py::dict wrapped;
    // Wrapping keeps the result a mapping whatever the YAML holds: the text "5" gives {"case": 5},
    // and a text of comments alone gives {"case": None}.
    wrapped["case"] = parsed;
    return wrapped;
}

// Collects the inputs in one mapping and hashes its canonical JSON as UTF-8. Key names and
// fallback values are part of the hashed text, so changing one changes the fingerprints of runs
// that are otherwise the same. The result is bare hex, without a "sha256:" prefix.
py::object fingerprint(py::object image_digest, py::object solver_version, py::object solver_cert,
                       py::object case_yaml, py::object parameters, py::object geometry_hash,
                       py::object mesh_cache) {
    require_str(image_digest, "image_digest", /*allow_none=*/true);
    require_str(solver_version, "solver_version");
    require_str(solver_cert, "solver_cert");
    require_str(case_yaml, "case_yaml");
    require_dict(parameters, "parameters", /*allow_none=*/true);
    require_str(geometry_hash, "geometry_hash", /*allow_none=*/true);
    require_str(mesh_cache, "mesh_cache");

    py::dict payload;
    // None and "" both hash as "", so an absent digest has one form. The same folding makes None
    // and {} equal for parameters, and "" and "none" equal for mesh_cache.
    payload["image"] = truthy(image_digest) ? image_digest : py::str("");
    payload["solver_version"] = solver_version;
    payload["solver_cert"] = solver_cert;
    payload["case"] = case_mapping(case_yaml);
    payload["parameters"] = truthy(parameters) ? parameters : py::dict();
    payload["geometry"] = truthy(geometry_hash) ? geometry_hash : py::str("");
    payload["mesh_cache"] = truthy(mesh_cache) ? mesh_cache : py::str("none");
    // Canonical JSON sorts the keys, so the order of the assignments above does not affect the
    // hash.
    py::object text = canonical_json(payload);
    return sha256_hex(text.attr("encode")("utf-8"));
}

// Attribution value as trimmed text: a missing or false value gives "".
py::object attribution_text(const py::dict& attribution, const char* key) {
    py::object value = attribution.attr("get")(key);
    if (!truthy(value)) return py::str("");
    // Stripping comes after the truth test, so a value of blanks alone still ends as "", and
    // callers must test the result again.
    return py::str(value).attr("strip")();
}

// Adds attribution_submitter and attribution_job (only with a submitter).
void apply_attribution(py::dict& record, const py::object& attribution) {
    if (attribution.is_none() || !truthy(attribution)) return;
    // The borrow does not check the type; callers have already run require_dict on the
    // attribution.
    py::dict att = py::reinterpret_borrow<py::dict>(attribution);
    py::object submitter = attribution_text(att, "submitter");
    // A job without a submitter is dropped: {"job": "7"} adds nothing to the record.
    if (!truthy(submitter)) return;
    record["attribution_submitter"] = submitter;
    py::object job = attribution_text(att, "job");
    if (truthy(job)) record["attribution_job"] = job;
}

// Asks the container client for the repository digest first and for the image id second, returning
// the first non-blank answer. Failure to find one is reported as None, not as an exception.
py::object image_digest(py::object image) {
    require_str(image, "image");
    std::string ref = utf8(image);
    // An option-like reference never reaches the client's argument vector.
    if (looks_like_option(ref)) return py::none();
    // A non-zero exit or blank output moves on to the next format, so an image that has no
    // repository digest can still be identified by its id.
    for (const char* format : {"{{index .RepoDigests 0}}", "{{.Id}}"}) {
        auto done = run_program({"docker", "image", "inspect", ref, "--format", format},
                                kDigestTimeout);
        // Stops here instead of trying the second format, so a client that hangs costs one timeout
        // and not two.
        if (!done) return py::none();  // no client, or it hung
        if (done->attr("returncode").cast<int>() != 0) continue;
        py::object text = done->attr("stdout").attr("strip")();
        if (truthy(text)) return text;
    }
    return py::none();
}

// Reduces a list of geometry files to one hash by hashing their individual hex digests joined
// together. With a single file the result is therefore not that file's own SHA-256.
py::object geometry_digest(const py::object& geometry_files) {
    if (geometry_files.is_none() || !truthy(geometry_files)) return py::none();
    // Sorting makes the result independent of the order in which the caller lists the files.
    // sorted() builds a new list, so the caller's list keeps its order.
    py::object ordered = py::module_::import("builtins").attr("sorted")(geometry_files);
    std::string buffer;
    for (py::handle path : ordered) {
        py::object h = sha256_file(path);
        // A file that cannot be read adds nothing to the buffer; if that holds for the whole list,
        // the result is None.
        if (h.is_none() || !truthy(h)) continue;
        buffer += utf8(h);
    }
    if (buffer.empty()) return py::none();
    return sha256_hex(py::bytes(buffer));
}

py::dict provenance_record(py::object image, py::object case_yaml, py::object geometry_files,
                           py::object parameters, py::object solver_version,
                           py::object solver_cert, py::object mesh_cache,
                           py::object attribution) {
    require_str(image, "image");
    require_str(case_yaml, "case_yaml");
    require_list(geometry_files, "geometry_files", /*allow_none=*/true);
    require_dict(parameters, "parameters", /*allow_none=*/true);
    require_str(solver_version, "solver_version");
    require_str(solver_cert, "solver_cert");
    require_str(mesh_cache, "mesh_cache");
    require_dict(attribution, "attribution", /*allow_none=*/true);

    // The digest and the geometry hash are worked out before the fingerprint because both are
    // inputs to it.
    py::object digest = module_attr("get_image_digest")(image);
    py::object geometry = geometry_digest(geometry_files);

    py::object datetime = module_attr("datetime");
    // One UTC instant feeds all three time fields, so they describe the same moment. It is not
    // passed to the fingerprint, so repeating a run with equal inputs gives an equal fingerprint.
    py::object now = datetime.attr("now")(module_attr("timezone").attr("utc"));

    // Through the module's own name, every input by keyword.
    py::object fp = module_attr("compute_run_fingerprint")(
        py::arg("image_digest") = truthy(digest) ? digest : py::object(py::none()),
        py::arg("solver_version") = solver_version, py::arg("solver_cert") = solver_cert,
        py::arg("case_yaml") = case_yaml, py::arg("parameters") = parameters,
        py::arg("geometry_hash") = geometry, py::arg("mesh_cache") = mesh_cache);

    py::dict record;
    record["fingerprint"] = py::str("sha256:" + text_of(fp));
    // The record shows "unknown" for a missing digest, while the fingerprint receives None and
    // hashes it as "".
    record["solver_image"] = truthy(digest) ? digest : py::str("unknown");
    record["case_yaml"] = case_yaml;
    record["mesh_cache"] = truthy(mesh_cache) ? mesh_cache : py::str("none");
    record["timestamp"] = now.attr("isoformat")();
    record["timestamp_local"] = module_attr("local_iso")(now);
    record["timestamp_zone"] = module_attr("local_zone_name")(now);
    record["solver_cert"] = solver_cert;
    // Optional keys are left out when there is no value, so readers must test for them instead of
    // expecting an empty string.
    if (truthy(solver_version)) record["solver_version"] = solver_version;
    // The prefix is added for the record only; the fingerprint was computed over the bare hex.
    if (!geometry.is_none()) record["geometry"] = py::str("sha256:" + utf8(geometry));
    // Stored as canonical JSON text, not as a nested mapping.
    if (!parameters.is_none() && truthy(parameters)) record["parameters"] = canonical_json(parameters);
    // Attribution is added after the fingerprint and does not enter it, so the same run sent by
    // two submitters keeps one fingerprint.
    apply_attribution(record, attribution);
    return record;
}

// Chooses by what is present. Without attribution, an existing record comes back as the same
// object, or an empty dict if there is none. With attribution, an existing record is copied and
// extended, and a missing one is built from the image and case text.
py::object attributed(py::object provenance, py::object attribution, py::object image,
                      py::object case_yaml) {
    require_dict(provenance, "provenance", /*allow_none=*/true);
    require_dict(attribution, "attribution", /*allow_none=*/true);
    require_str(image, "image");
    require_str(case_yaml, "case_yaml");

    const bool has_record = !provenance.is_none() && truthy(provenance);
    if (attribution.is_none() || !truthy(attribution)) {
        if (has_record) return provenance;
        return py::dict();
    }
    if (!has_record) {
        // Only these inputs are handed on, so geometry, parameters and solver details take the
        // builder's defaults.
        return module_attr("build_provenance_record")(image, case_yaml,
                                                    py::arg("attribution") = attribution);
    }
    // The copy leaves the caller's record unchanged at the top level; nested values are still
    // shared. PyDict_Copy returns null with a Python error set, which the next line turns into a
    // C++ exception.
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(provenance.ptr()));
    if (!copy) throw py::error_already_set();
    apply_attribution(copy, attribution);
    return std::move(copy);
}

}  // namespace

// The Python names differ from the C++ ones, and the code above looks functions up by their Python
// names, so a rename here must be matched there.
void bind_record(py::module_& m) {
    m.def("build_provenance_record", &provenance_record,
          "The provenance record of one run: fingerprint, image digest, case text, "
          "mesh cache, time, certificate status and the optional extras.",
          py::arg("image"), py::arg("case_yaml"), py::arg("geometry_files") = py::none(),
          py::kw_only(), py::arg("parameters") = py::none(), py::arg("solver_version") = "",
          py::arg("solver_cert") = "missing", py::arg("mesh_cache") = "none",
          py::arg("attribution") = py::none());
    m.def("compute_run_fingerprint",
          [](py::object image_digest, py::object solver_version, py::object solver_cert,
             py::object case_yaml, py::object parameters, py::object geometry_hash,
             py::object mesh_cache) -> py::object {
              return fingerprint(image_digest, solver_version, solver_cert, case_yaml, parameters,
                                 geometry_hash, mesh_cache);
          },
          "SHA-256 (hex) over the canonical JSON of the run's defining inputs.", py::kw_only(),
          py::arg("image_digest") = py::none(), py::arg("solver_version") = "",
          py::arg("solver_cert") = "", py::arg("case_yaml") = "",
          py::arg("parameters") = py::none(), py::arg("geometry_hash") = py::none(),
          py::arg("mesh_cache") = "none");
    m.def("with_attribution", &attributed,
          "The record with submitter and job added (a copy), or a whole new record when "
          "there is none.",
          py::arg("provenance"), py::arg("attribution"), py::kw_only(), py::arg("image") = "",
          py::arg("case_yaml") = "");
    m.def("get_image_digest", &image_digest,
          "The local image's first repository digest, else its id, else None.", py::arg("image"));
}

}  // namespace torvel::provenance
