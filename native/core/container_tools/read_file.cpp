// Reading one file out of an image without running it, and the hint for a
// failed credential helper.
#include "container_tools.hpp"

#include <chrono>

namespace torvel::container_tools {

namespace {

constexpr const char* kCredentialHint =
    "Docker's credential helper failed, so the pull never ran. This is not an image problem.\n"
    "   Try: docker logout <registry>, or clear ~/.docker/config.json and restart Docker Desktop.";
constexpr const char* kCredentialMarkers[] = {"error getting credentials", "credential helper",
                                              "credentials"};
// Removing the scratch container is bounded on its own: it runs whatever
// happened before, a time-out of the read included.
constexpr double kRemoveTimeout = 10.0;

// The one regular file of a tar stream, or None. A stream that holds a folder
// (the path named a folder, whatever it holds) gives None.
py::object single_file_of_tar(const py::bytes& stream) {
    py::object tarfile = py::module_::import("tarfile");
    py::object buffer = py::module_::import("io").attr("BytesIO")(stream);
    py::object archive;
    try {
        archive = tarfile.attr("open")(py::arg("fileobj") = buffer, py::arg("mode") = "r:");
    } catch (py::error_already_set& e) {
        if (e.matches(tarfile.attr("TarError")) || e.matches(PyExc_EOFError)) return py::none();
        throw;
    }
    py::object content = py::none();
    try {
        int regular = 0;
        for (py::handle info : archive.attr("getmembers")()) {
            if (truthy(info.attr("isdir")())) {
                regular = 0;
                break;
            }
            if (!truthy(info.attr("isfile")())) continue;
            if (++regular > 1) break;
            content = archive.attr("extractfile")(info).attr("read")();
        }
        if (regular != 1) content = py::none();
    } catch (py::error_already_set& e) {
        archive.attr("close")();
        if (e.matches(tarfile.attr("TarError")) || e.matches(PyExc_EOFError)) return py::none();
        throw;
    }
    archive.attr("close")();
    return content;
}

std::string scratch_name() {
    py::object token = py::module_::import("secrets").attr("token_hex")(8);
    return "torvel-read-" + utf8(token);
}

py::object docker_cat(py::object image, py::object path, py::object timeout) {
    require_str(image, "image");
    require_str(path, "path");
    const double budget = static_cast<double>(int_param_ll(timeout, "timeout"));
    const std::string ref = utf8(image);
    const std::string file = utf8(path);
    // An empty path would copy the container's whole file system.
    if (looks_like_option(ref) || looks_like_option(file) || file.empty()) return py::none();

    py::list flags = attr("platform_flags_for_local_image")(image);

    // The container is created, never started: no code of the image runs.
    // The engine refuses to create a container without a command, so one is
    // named for images that declare none; it is never executed.
    const std::string name = scratch_name();
    std::vector<std::string> create = {"docker", "create", "--name", name};
    for (py::handle f : flags) create.push_back(utf8(f));
    create.insert(create.end(), {"--entrypoint", "cat", ref});

    const auto start = std::chrono::steady_clock::now();
    auto remaining = [&] {
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        return budget - spent.count();
    };

    py::object result = py::none();
    auto remove = [&] { run_program({"docker", "rm", "-f", name}, kRemoveTimeout); };
    try {
        auto created = run_program(create, std::max(remaining(), 0.0), std::nullopt, false);
        if (created && py::object(created->attr("returncode")).equal(py::int_(0)) && remaining() > 0) {
            auto copied = run_program({"docker", "cp", "-L", name + ":" + file, "-"}, remaining(),
                                      std::nullopt, false);
            if (copied && py::object(copied->attr("returncode")).equal(py::int_(0))) {
                py::object data = single_file_of_tar(copied->attr("stdout"));
                if (!data.is_none()) result = data.attr("decode")("utf-8", "replace");
            }
        }
    } catch (...) {
        remove();
        throw;
    }
    remove();
    return result;
}

py::object credential_helper_hint(py::object stderr_text) {
    require_str(stderr_text, "stderr");
    // Compared as text: any str, lone surrogates included, gets an answer.
    py::object lowered = stderr_text.attr("lower")();
    for (const char* marker : kCredentialMarkers) {
        if (lowered.contains(py::str(marker))) return py::str(kCredentialHint);
    }
    return py::none();
}

}  // namespace

void bind_read_file(py::module_& m) {
    m.def("docker_cat", &docker_cat, py::arg("image"), py::arg("path"), py::arg("timeout") = 15,
          "Read one file out of an image without running it; its text, or None.");
    m.def("credential_helper_hint", &credential_helper_hint, py::arg("stderr"),
          "A hint for the user when the client's credential helper failed, else None.");
    py::tuple markers(std::size(kCredentialMarkers));
    for (size_t i = 0; i < std::size(kCredentialMarkers); ++i) markers[i] = py::str(kCredentialMarkers[i]);
    m.attr("_CREDENTIAL_ERROR_MARKERS") = markers;
}

}  // namespace torvel::container_tools
