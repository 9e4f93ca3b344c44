// Internals of the design-release module shared by its source files: the
// freeze, the validation summary, reading and listing, the diff and its text.
// Everything takes and returns interpreter objects; pxr objects stay the
// caller's.
#pragma once

#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

#include <string>
#include <string_view>

namespace torvel::releases {

namespace py = pybind11;

inline constexpr const char* kModule = "torvel_platform.core.releases";
inline constexpr std::string_view kReleaseNs = "torvel:release:";

// Names bound in the module's __dict__ when it loads (workspace_root, Usd,
// Sdf), read there at each call so that a host or a test may rebind them.
inline constexpr ModuleAttr module_attr{kModule};

// pathlib.Path(value).resolve(): absolute, symbolic links resolved.
py::object resolved_path(py::handle value);
// The releases folder beside a resolved root file.
py::object release_folder(py::handle root_file);

bool starts_with(std::string_view text, std::string_view prefix);

// One attribute value worth keeping: an authored value that is not None at
// the default time (schema fallbacks such as an Xform's visibility are not
// part of what a release holds).
py::object authored_value(py::handle attribute);

// ---------------------------------------------------------------- the module's functions

py::str build_validation_summary(py::handle stage, py::handle usda_path);
py::dict freeze_release(py::object usda_path, py::object version, py::object notes,
                        py::object timestamp);
py::list list_releases(py::handle usda_path);
py::dict read_release(py::handle usda_path, py::handle version);
py::dict diff_releases(py::handle usda_path, py::handle version_a, py::handle version_b);
py::str render_release_diff(py::handle report);
py::str sanitise_version(py::handle version);
py::object read_git_commit(py::object cwd);
py::dict read_release_metadata(py::handle release_path);

}  // namespace torvel::releases
