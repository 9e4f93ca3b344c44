// Freezing a product into a release file; the version's file-name form and
// the commit lookup.
//
// The release is built whole in an anonymous layer and published at the end
// with an exclusive link, so a freeze that fails on the way leaves no file and
// burns no version, and two freezes of one version cannot both win.
#include "releases.hpp"

#include <torvel/publish.hpp>

#include <vector>

namespace torvel::releases {

namespace {

constexpr std::string_view kLayerOrder[] = {"design_intent", "prototype", "manufacturing", "benchmark"};

// One attribute to copy into the release: name, value type, value, documentation.
struct Copy {
    py::object name;
    py::object type_name;
    py::object value;
    py::object doc;
};

// The attributes of `prim` worth copying, in the stage's order: an authored
// value that is not None at the default time, and a name outside the release
// namespace.
std::vector<Copy> copies_of(py::handle prim) {
    std::vector<Copy> out;
    for (py::handle attr : prim.attr("GetAttributes")()) {
        py::object name = attr.attr("GetName")();
        if (starts_with(utf8(name), kReleaseNs)) continue;
        py::object value = authored_value(attr);
        if (value.is_none()) continue;
        out.push_back({name, attr.attr("GetTypeName")(), value, attr.attr("GetDocumentation")()});
    }
    return out;
}

void write_copy(py::handle prim, const Copy& copy) {
    py::object attr = prim.attr("CreateAttribute")(copy.name, copy.type_name);
    attr.attr("Set")(copy.value);
    if (truthy(copy.doc)) attr.attr("SetDocumentation")(copy.doc);
}

void write_text(py::handle prim, const char* name, py::handle value) {
    py::object type = module_attr("Sdf").attr("ValueTypeNames").attr("String");
    prim.attr("CreateAttribute")(py::str(name), type).attr("Set")(value);
}

std::string already_exists(const std::string& safe, const std::string& file) {
    return "Release " + safe + " already exists at " + file +
           ". Releases are immutable \u2014 create a new version.";
}

}  // namespace

py::dict freeze_release(py::object usda_path, py::object version, py::object notes,
                        py::object timestamp) {
    require_str(version, "version");
    require_str(notes, "notes");

    py::object root = resolved_path(usda_path);
    const std::string root_text = text_of(root);
    if (!truthy(root.attr("exists")())) return error_result("Product USD not found: " + root_text);

    py::str safe = sanitise_version(version);
    if (!truthy(safe)) return error_result("Invalid version: " + repr_of(version));
    const std::string safe_text = utf8(safe);

    py::object folder = release_folder(root);
    py::dict mkdir_kwargs;
    mkdir_kwargs["parents"] = true;
    mkdir_kwargs["exist_ok"] = true;
    folder.attr("mkdir")(**mkdir_kwargs);
    py::object release_file = path_join(folder, (safe_text + ".usda").c_str());
    const std::string file_text = text_of(release_file);
    if (truthy(release_file.attr("exists")())) return error_result(already_exists(safe_text, file_text));

    py::object usd = module_attr("Usd");
    py::object sdf = module_attr("Sdf");
    py::object stage = usd.attr("Stage").attr("Open")(py::str(root_text));
    py::object product_prim = stage.attr("GetDefaultPrim")();
    if (product_prim.is_none() || !truthy(product_prim.attr("IsValid")()))
        return error_result("Product USD has no default prim");
    const std::vector<Copy> snapshot = copies_of(product_prim);

    // The release in memory; nothing reaches the release folder before it is whole.
    py::object layer = sdf.attr("Layer").attr("CreateAnonymous")(py::str(safe_text + ".usda"));
    if (layer.is_none() || !truthy(layer)) return error_result("Could not create release layer at " + file_text);
    py::object release_stage = usd.attr("Stage").attr("Open")(layer);
    const std::string prim_path = "/" + utf8(product_prim.attr("GetName")());
    py::object prim = release_stage.attr("DefinePrim")(py::str(prim_path), py::str("Xform"));
    release_stage.attr("SetDefaultPrim")(prim);

    py::object when = timestamp;
    if (when.is_none()) {
        py::module_ datetime = py::module_::import("datetime");
        when = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    }
    py::object commit = read_git_commit(root.attr("parent"));

    py::str stamp = when.attr("isoformat")();
    write_text(prim, "torvel:release:version", safe);
    write_text(prim, "torvel:release:timestamp", stamp);
    write_text(prim, "torvel:release:notes", notes);
    const bool has_commit = PyUnicode_Check(commit.ptr()) && truthy(commit);
    if (has_commit) write_text(prim, "torvel:release:git_commit", commit);

    py::object workspace = make_path(module_attr("workspace_root")());
    py::object source = truthy(root.attr("is_relative_to")(workspace))
                            ? py::str(root.attr("relative_to")(workspace))
                            : py::str(root_text);
    write_text(prim, "torvel:release:source", source);

    write_text(prim, "torvel:release:validation_summary", build_validation_summary(stage, root));

    for (const Copy& copy : snapshot) write_copy(prim, copy);

    py::object find_layer = import_attr("torvel_platform.core.product_stage", "_find_layer_by_name");
    py::list captured;
    for (std::string_view name : kLayerOrder) {
        py::str layer_name{std::string(name)};
        py::object input = find_layer(stage, layer_name);
        if (input.is_none()) continue;
        py::object input_stage = usd.attr("Stage").attr("Open")(input);
        py::object input_prim = input_stage.attr("GetPrimAtPath")(py::str(prim_path));
        if (input_prim.is_none() || !truthy(input_prim.attr("IsValid")())) continue;
        py::object scope = release_stage.attr("DefinePrim")(
            py::str(prim_path + "/layers/" + std::string(name)), py::str("Scope"));
        size_t copied = 0;
        for (const Copy& copy : copies_of(input_prim)) {
            write_copy(scope, copy);
            ++copied;
        }
        if (copied) captured.append(layer_name);
    }
    prim.attr("CreateAttribute")(py::str("torvel:release:layers"),
                                 sdf.attr("ValueTypeNames").attr("StringArray"))
        .attr("Set")(captured);

    const std::string text = utf8(layer.attr("ExportToString")());
    // The temporary file, ".release.<random>.tmp" (mode as the umask gives a
    // new file), is hidden, never a "*.usda" that a listing would read, and
    // short whatever the release's name (a release name may already use the
    // whole length a folder entry allows).
    switch (publish_new(file_text, text, ".release.").outcome) {
        case Published::exists: return error_result(already_exists(safe_text, file_text));
        case Published::failed: return error_result("Could not create release layer at " + file_text);
        case Published::done: break;
    }

    py::dict out;
    out["status"] = "frozen";
    out["version"] = safe;
    out["path"] = py::str(file_text);
    out["source"] = py::str(root_text);
    out["timestamp"] = stamp;
    out["git_commit"] = has_commit ? commit : py::none();
    out["attributes_captured"] = py::int_(snapshot.size());
    out["layers_captured"] = captured;
    return out;
}

py::str sanitise_version(py::handle version) {
    require_str(version, "version");
    py::str trimmed = py::reinterpret_borrow<py::object>(version).attr("strip")();
    // Every byte of a non-ASCII character is >= 0x80, so a run of characters
    // outside the kept set is a run of bytes outside it.
    std::string bytes = py::bytes(trimmed.attr("encode")("utf-8", "surrogatepass"));
    std::string out;
    bool in_run = false;
    for (char c : bytes) {
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (kept) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    return py::str(out);
}

py::object read_git_commit(py::object cwd) {
    try {
        py::object folder = cwd.is_none() ? module_attr("workspace_root")() : cwd;
        auto done = run_program({"git", "rev-parse", "--short", "HEAD"}, 3.0, std::nullopt, true, folder);
        if (!done) return py::none();
        py::object status = done->attr("returncode");
        if (!status.equal(py::int_(0))) return py::none();
        py::str commit = done->attr("stdout").attr("strip")();
        if (!truthy(commit)) return py::none();
        return commit;
    } catch (py::error_already_set& e) {
        // Interrupt and exit requests are not ordinary errors.
        if (e.matches(PyExc_Exception)) return py::none();
        throw;
    }
}

}  // namespace torvel::releases
