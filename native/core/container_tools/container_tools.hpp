// Container images: shared declarations of the container_tools module.
#pragma once

#include <torvel/common.hpp>

namespace torvel::container_tools {

namespace py = pybind11;

inline constexpr const char* kModule = "torvel_platform.core.container_tools";

// A module attribute, read at each call so that a host or a test may rebind it.
inline py::object attr(const char* name) { return state_get(kModule, name); }

// Host and image architectures, registry architectures, the pull decision.
void bind_arch(py::module_& m);
// docker_cat and the credential hint.
void bind_read_file(py::module_& m);
// _pull_percent and _LayerProgress.
void bind_progress(py::module_& m);
// _strip_ansi, pull_image and PullResult.
void bind_pull(py::module_& m);
// The module's constants (patterns, markers, pseudo-terminal facility).
void bind_constants(py::module_& m);

// bytes.decode("utf-8", "replace").
py::str decode_utf8(const char* data, size_t size);

}  // namespace torvel::container_tools
