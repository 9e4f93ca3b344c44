// Host and image architectures, the registry's Linux architectures and the
// decision whether a pull may go ahead.
#include "container_tools.hpp"

#include <algorithm>

namespace torvel::container_tools {

namespace {

constexpr double kInspectTimeout = 10.0;
// The manifest query goes to a registry over the network, so it gets more time than the inspect of
// a local image.
constexpr double kManifestTimeout = 30.0;

py::str lower(py::handle text) { return text.attr("lower")(); }

// Folds common spellings into Docker's names: "AMD64" is lowered first and gives "amd64",
// "aarch64" gives "arm64". Any other machine, such as "riscv64", comes back lowercased.
py::object host_machine_arch() {
    py::str machine = lower(py::module_::import("platform").attr("machine")());
    const std::string m = utf8(machine);
    if (m == "x86_64" || m == "amd64") return py::str("amd64");
    if (m == "aarch64" || m == "arm64") return py::str("arm64");
    return machine;
}

py::object local_image_arch(py::object image) {
    require_str(image, "image");
    const std::string ref = utf8(image);
    // A reference that begins with "-" would be parsed by the client as an option, so it never
    // reaches the command line.
    if (looks_like_option(ref)) return py::none();
    auto done = run_program({"docker", "image", "inspect", ref, "--format", "{{.Architecture}}"},
                            kInspectTimeout);
    if (!done) return py::none();
    py::str arch = lower(done->attr("stdout").attr("strip")());
    if (!truthy(arch)) return py::none();
    return arch;
}

// An arm64 image on an amd64 host gives ["--platform", "linux/arm64"]. An unknown or matching
// architecture gives an empty list.
py::object platform_flags_for_local_image(py::object image) {
    require_str(image, "image");
    py::list flags;
    py::object arch = attr("local_image_arch")(image);
    if (arch.is_none() || !truthy(arch)) return flags;
    if (arch.equal(attr("host_machine_arch")())) return flags;
    flags.append(py::str("--platform"));
    flags.append(py::str("linux/") + py::str(arch));
    return flags;
}

bool is_dict(py::handle value) { return PyDict_Check(value.ptr()); }

// The cast does not check the type, so callers must have tested `obj` with is_dict first. A
// missing key reads as None.
py::object member(py::handle obj, const char* key) {
    return py::reinterpret_borrow<py::dict>(obj).attr("get")(key);
}

// The platforms an entry of the manifest document names. A platform or a
// descriptor that is not a mapping makes the entry count for nothing.
void entry_platforms(py::handle entry, std::vector<py::object>& out) {
    if (!is_dict(entry)) return;
    py::object manifests = member(entry, "manifests");
    if (PyList_Check(manifests.ptr())) {
        for (py::handle item : manifests) {
            if (!is_dict(item)) continue;
            py::object platform = member(item, "platform");
            if (is_dict(platform)) out.push_back(platform);
        }
        // Once "manifests" is a list, even an empty one, the entry's own platform is not
        // consulted.
        return;
    }
    py::object platform = member(entry, "platform");
    // A missing, null or empty platform falls back to the one under "Descriptor". A non-empty
    // value of another type gets no fallback and is dropped below.
    if (!truthy(platform)) {
        py::dict d = py::reinterpret_borrow<py::dict>(entry);
        if (d.contains("Descriptor")) {
            py::object descriptor = d["Descriptor"];
            if (!is_dict(descriptor)) return;
            platform = member(descriptor, "platform");
        }
    }
    if (!truthy(platform)) return;
    if (!is_dict(platform)) return;
    out.push_back(platform);
}

// An empty set stands for "unknown": a refused reference, a failed query, unreadable JSON and a
// document without Linux platforms all end that way.
py::object registry_linux_architectures(py::object image) {
    require_str(image, "image");
    py::set arches;
    const std::string ref = utf8(image);
    if (looks_like_option(ref)) return arches;
    auto done = run_program({"docker", "manifest", "inspect", ref}, kManifestTimeout);
    if (!done) return arches;
    if (!py::object(done->attr("returncode")).equal(py::int_(0))) return arches;
    py::object doc;
    try {
        doc = py::module_::import("json").attr("loads")(done->attr("stdout"));
    } catch (py::error_already_set& e) {
        // The json module's decode error is a ValueError. Other exceptions, such as an interrupt,
        // must reach the caller.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return arches;
        throw;
    }
    std::vector<py::object> platforms;
    if (PyList_Check(doc.ptr())) {
        for (py::handle entry : doc) entry_platforms(entry, platforms);
    } else {
        entry_platforms(doc, platforms);
    }
    for (const py::object& platform : platforms) {
        if (!member(platform, "os").equal(py::str("linux"))) continue;
        py::object arch = member(platform, "architecture");
        if (!truthy(arch)) continue;
        // Lowercase matches the form host_machine_arch returns. The set merges variants, so arm v6
        // and arm v7 count as one "arm".
        arches.add(lower(py::str(arch)));
    }
    return arches;
}

// Returns (flags, refusal), where None as refusal lets pull_image continue. With host "arm64" and
// arches {"s390x", "amd64"}, the refusal lists "amd64, s390x".
py::object resolve_pull(py::object image) {
    require_str(image, "image");
    py::list flags;
    py::object arches = attr("registry_linux_architectures")(image);
    // Unknown architectures do not block the pull; the client then reports any real failure
    // itself.
    if (!truthy(arches)) return py::make_tuple(flags, py::none());
    py::object host = attr("host_machine_arch")();
    if (arches.contains(host)) return py::make_tuple(flags, py::none());

    // A set has no dependable order, so sorting keeps the refusal text stable.
    py::list names = py::module_::import("builtins").attr("sorted")(arches);
    std::string refusal = utf8(image) + " has no " + text_of(host) + " build. The registry ships: " +
                          utf8(py::str(", ").attr("join")(names)) +
                          ". Torvel does not run a foreign architecture, so the pull is refused.";
    return py::make_tuple(flags, py::str(refusal));
}

}  // namespace

// Callers find these functions by name through attr(), so a rename here must be matched in those
// strings, including the "resolve_pull" lookup in pull_image.
void bind_arch(py::module_& m) {
    m.def("host_machine_arch", &host_machine_arch,
          "The host's processor architecture as the container engine names it.");
    m.def("local_image_arch", &local_image_arch, py::arg("image"),
          "Architecture of an image on the host, or None.");
    m.def("platform_flags_for_local_image", &platform_flags_for_local_image, py::arg("image"),
          "Client flags that let a local image of another architecture run.");
    m.def("registry_linux_architectures", &registry_linux_architectures, py::arg("image"),
          "Linux architectures that the image's registry ships; empty when unknown.");
    m.def("resolve_pull", &resolve_pull, py::arg("image"),
          "Pull decision: extra pull flags and a refusal text or None.");
}

}  // namespace torvel::container_tools
