// Stopping the running solver containers, for the interrupt handlers of the
// command line and the API layer.
#include "gateway_control.hpp"

namespace torvel::gateway_control {

namespace {

py::list stop_running_solvers() {
    py::list names;
    guarded([&] {
        py::module_ subprocess = py::module_::import("subprocess");
        py::list listing;
        for (const char* a : {"docker", "ps", "--filter", "name=torvel-solver", "--format", "{{.Names}}", "--no-trunc"})
            listing.append(py::str(a));
        py::object done = subprocess.attr("run")(listing, py::arg("capture_output") = true, py::arg("text") = true,
                                                 py::arg("encoding") = "utf-8", py::arg("errors") = "replace",
                                                 py::arg("stdin") = subprocess.attr("DEVNULL"),
                                                 py::arg("timeout") = 5.0);
        py::list found;
        py::list pieces = done.attr("stdout").attr("strip")().attr("split")("\n");
        for (py::handle piece : pieces) {
            if (!truthy(piece)) continue;
            // A name is passed as an argument: one that reads as an option
            // never comes from the engine and is left out.
            if (looks_like_option(utf8(piece))) continue;
            found.append(piece);
        }
        if (found.size() == 0) return;

        py::list stop;
        for (const char* a : {"docker", "stop", "--time", "5"}) stop.append(py::str(a));
        for (py::handle name : found) stop.append(name);
        try {
            subprocess.attr("run")(stop, py::arg("stdin") = subprocess.attr("DEVNULL"),
                                   py::arg("stdout") = subprocess.attr("DEVNULL"),
                                   py::arg("stderr") = subprocess.attr("DEVNULL"), py::arg("timeout") = 10.0);
        } catch (py::error_already_set& e) {
            // The stop was asked for; the engine may still be at it.
            if (!e.matches(subprocess.attr("TimeoutExpired"))) throw;
        }
        names = found;
    });
    return names;
}

}  // namespace

void bind_containers(py::module_& m) {
    m.def("stop_running_solvers", &stop_running_solvers,
          "Stop the running solver containers; returns the names asked to stop.");
}

}  // namespace torvel::gateway_control
