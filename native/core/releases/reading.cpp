// Reading one release into a record and listing the releases of a product.
#include "releases.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace torvel::releases {

namespace {

bool valid_prim(py::handle prim) {
    return !prim.is_none() && truthy(prim.attr("IsValid")());
}

py::object tf_error_class() {
    static py::object* tf_error = new py::object(py::module_::import("pxr.Tf").attr("ErrorException"));
    return *tf_error;
}

bool is_tf_error(const py::error_already_set& error) { return error.matches(tf_error_class()); }

// Raised as USD raises for a release file it cannot open, so that callers
// catch one kind of error for every release that cannot be read.
[[noreturn]] void raise_unreadable(py::handle release_path, const std::string& why) {
    py::str message("Failed to open layer @" + text_of(release_path) + "@: " + why);
    PyErr_SetObject(tf_error_class().ptr(), message.ptr());
    throw py::error_already_set();
}

// What stands at a release path, found with stat (which follows a symbolic
// link, so a link to a release file reads as that file) and never by opening
// it: opening a FIFO for reading waits for a writer, and USD opens files for
// a blocking read. The path is taken as the text that USD is given (an
// integer is a name here, not a descriptor). Why it cannot be read when
// something other than a regular file stands there; empty for a regular file
// and for a path that stat cannot look at (nothing there, a link loop),
// which cannot block and which USD reports in its own words.
std::string not_regular(py::handle release_path) {
    py::object st;
    try {
        st = py::module_::import("os").attr("stat")(py::str(release_path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return "";
    }
    py::object mode = st.attr("st_mode");
    py::module_ kinds = py::module_::import("stat");
    if (truthy(kinds.attr("S_ISREG")(mode))) return "";
    if (truthy(kinds.attr("S_ISDIR")(mode))) return "it is a folder, not a regular file";
    if (truthy(kinds.attr("S_ISFIFO")(mode))) return "it is a FIFO, not a regular file";
    if (truthy(kinds.attr("S_ISSOCK")(mode))) return "it is a socket, not a regular file";
    if (truthy(kinds.attr("S_ISCHR")(mode)) || truthy(kinds.attr("S_ISBLK")(mode)))
        return "it is a device, not a regular file";
    return "it is not a regular file";
}

// A stage on the release file and its default prim (the prim is only valid
// while the stage lives). Only a regular file reaches USD.
struct Opened {
    py::object stage;
    py::object prim;
};

Opened open_default_prim(py::handle release_path) {
    py::str path(release_path);
    std::string why = not_regular(path);
    if (!why.empty()) raise_unreadable(path, why);
    py::object stage = module_attr("Usd").attr("Stage").attr("Open")(path);
    py::object prim = stage.attr("GetDefaultPrim")();
    return {stage, prim};
}

// Name to value of every attribute of `prim` that holds a value in the file,
// in the stage's order; names of the release namespace left out on request.
py::dict values_of(py::handle prim, bool skip_release_ns) {
    py::dict out;
    for (py::handle attr : prim.attr("GetAttributes")()) {
        py::object name = attr.attr("GetName")();
        if (skip_release_ns && starts_with(utf8(name), kReleaseNs)) continue;
        py::object value = authored_value(attr);
        if (value.is_none()) continue;
        out[name] = value;
    }
    return out;
}

}  // namespace

py::dict read_release_metadata(py::handle release_path) {
    Opened opened = open_default_prim(release_path);
    py::object prim = opened.prim;
    if (!valid_prim(prim)) return py::dict();

    auto value_of = [&](const char* name) -> py::object {
        py::object attr = prim.attr("GetAttribute")(py::str(name));
        if (!truthy(attr.attr("IsValid")())) return py::none();
        return attr.attr("Get")();
    };
    // _get: the text form of the value, or "".
    auto get = [&](const char* name) -> py::str {
        py::object value = value_of(name);
        return value.is_none() ? py::str("") : py::str(value);
    };
    auto or_none = [](py::str text) -> py::object {
        if (truthy(text)) return text;
        return py::none();
    };

    py::dict out;
    out["version"] = get("torvel:release:version");
    out["timestamp"] = get("torvel:release:timestamp");
    out["notes"] = get("torvel:release:notes");
    out["git_commit"] = or_none(get("torvel:release:git_commit"));
    out["source"] = get("torvel:release:source");
    out["validation_summary"] = or_none(get("torvel:release:validation_summary"));
    py::list layers;
    py::object stored = value_of("torvel:release:layers");
    if (!stored.is_none() && truthy(stored))
        for (py::handle name : stored) layers.append(py::str(name));
    out["layers"] = layers;
    return out;
}

py::dict read_release(py::handle usda_path, py::handle version) {
    require_str(version, "version");
    py::object folder = release_folder(resolved_path(usda_path));
    py::object file = path_join(folder, (utf8(sanitise_version(version)) + ".usda").c_str());
    if (!truthy(file.attr("exists")())) return py::dict();

    py::dict metadata = read_release_metadata(file);
    metadata["path"] = py::str(file);

    py::dict attributes, layer_attributes;
    Opened opened = open_default_prim(file);
    py::object prim = opened.prim;
    if (valid_prim(prim)) {
        attributes = values_of(prim, /*skip_release_ns=*/true);
        std::string layers_path = utf8(py::str(prim.attr("GetPath")())) + "/layers";
        py::object layers = opened.stage.attr("GetPrimAtPath")(py::str(layers_path));
        if (valid_prim(layers))
            for (py::handle child : layers.attr("GetChildren")())
                layer_attributes[child.attr("GetName")()] = values_of(child, /*skip_release_ns=*/false);
    }

    py::dict out;
    out["metadata"] = metadata;
    out["attributes"] = attributes;
    out["layer_attributes"] = layer_attributes;
    return out;
}

py::list list_releases(py::handle usda_path) {
    py::object folder = release_folder(resolved_path(usda_path));
    if (!truthy(folder.attr("is_dir")())) return py::list();

    py::list entries = py::module_::import("builtins").attr("sorted")(folder.attr("glob")("*.usda"));
    std::vector<std::pair<std::string, py::dict>> found;
    for (py::handle entry : entries) {
        // FIFOs, sockets, devices, folders and links to them are not
        // releases, and are never opened.
        if (!not_regular(entry).empty()) continue;
        py::dict metadata;
        try {
            metadata = read_release_metadata(entry);
        } catch (py::error_already_set& e) {
            // A file USD cannot open (not a USD layer, unreadable, a link to
            // nothing) is left out like one without a default prim; reading
            // that version on its own still reports the error.
            if (!is_tf_error(e)) throw;
            continue;
        }
        if (metadata.empty()) continue;
        metadata["path"] = py::str(entry);
        found.emplace_back(utf8(metadata["timestamp"]), metadata);
    }
    // UTF-8 byte order is code-point order.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    py::list out;
    for (auto& [stamp, metadata] : found) out.append(metadata);
    return out;
}

}  // namespace torvel::releases
