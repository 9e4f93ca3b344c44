// Local inference servers (vLLM, llama.cpp) found at their default addresses.
//
// Each server kind is asked once for its OpenAI-compatible model list. The
// probe is a parameter, so the decision which servers count as found can be
// driven without a socket.
#include <torvel/common.hpp>
#include <torvel/module_init.hpp>
#include <torvel/pyobj.hpp>

#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.llm.detect";
constexpr double kProbeTimeoutS = 2.0;

constexpr ModuleAttr module_attr{kModule};

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::tuple probe_answer(bool answered, py::tuple models = py::tuple()) {
    return py::make_tuple(py::bool_(answered), std::move(models));
}

// Model ids of a decoded model-list body: every object with a true "id", its
// text form, in order; None when the list cannot be read.
std::optional<py::tuple> model_ids(py::handle body) {
    if (!PyDict_Check(body.ptr())) return std::nullopt;
    py::object data = body.attr("get")("data");
    if (!truthy(data)) return py::tuple();
    PyObject* iterator = PyObject_GetIter(data.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    py::object items = py::reinterpret_steal<py::object>(iterator);
    py::list ids;
    for (py::handle item : py::iterator(items)) {
        if (!PyDict_Check(item.ptr())) continue;
        py::object id = item.attr("get")("id");
        if (!truthy(id)) continue;
        ids.append(py::str(id));
    }
    return py::tuple(ids);
}

py::tuple default_probe(py::object url) {
    require_str(url, "url");
    py::object get = import_attr("httpx", "get");
    py::object response;
    try {
        py::str address = url.attr("__add__")(py::str("/v1/models"));
        response = get(address, py::arg("timeout") = kProbeTimeoutS);
    } catch (py::error_already_set& e) {
        if (is_exception(e)) return probe_answer(false);
        throw;
    }
    py::object status = response.attr("status_code");
    if (!status.equal(py::int_(200))) return probe_answer(false);

    py::object body;
    try {
        body = response.attr("json")();
    } catch (py::error_already_set& e) {
        // A server that answered its model list runs, even when the list
        // cannot be read.
        if (is_exception(e)) return probe_answer(true);
        throw;
    }
    std::optional<py::tuple> ids = model_ids(body);
    return probe_answer(true, ids ? *ids : py::tuple());
}

py::list detect_local_servers(py::object probe) {
    py::object setting = env_get("TORVEL_LLM_DETECT", py::str(""));
    py::object switch_word = setting.attr("strip")().attr("lower")();
    if (switch_word.equal(py::str("off"))) return py::list();

    py::object ask = truthy(probe) ? probe : module_attr("_default_probe");
    py::object ports = module_attr("_PORTS");
    py::object detected_cls = module_attr("Detected");
    py::list found;
    for (py::handle name : module_attr("_NAMED")) {
        py::object url = ports[name];
        auto [answered, models] = unpack_pair(ask(url), /*need_more_wording=*/true);
        if (!truthy(answered)) continue;
        found.append(detected_cls(py::arg("provider") = name, py::arg("url") = url, py::arg("models") = models));
    }
    return found;
}

py::object make_detected_class() {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object str_type = py::module_::import("builtins").attr("str");
    py::object tuple_type = py::module_::import("builtins").attr("tuple");
    py::list fields;
    fields.append(py::make_tuple("provider", str_type));
    fields.append(py::make_tuple("url", str_type));
    fields.append(py::make_tuple("models", tuple_type, dataclasses.attr("field")(py::arg("default") = py::tuple())));
    py::object cls = dataclasses.attr("make_dataclass")("Detected", fields, py::arg("frozen") = true);
    cls.attr("__module__") = py::str(kModule);
    cls.attr("__doc__") = py::str("A server found listening on one of the known ports.");
    return cls;
}

}  // namespace

// Declared with TORVEL_MODULE: a host mapping without one of the server kinds
// fails the import with its own KeyError.
TORVEL_MODULE(detect, m) {
    m.doc() = "Local inference servers (vLLM, llama.cpp) found at their default addresses.";
    py::object defaults = import_attr("torvel_platform.llm.config", "PROVIDER_DEFAULT_URLS");

    m.def("detect_local_servers", &detect_local_servers, py::arg("probe") = py::none(),
          "The local servers that answer their model list, in probing order; [] when none answer or "
          "TORVEL_LLM_DETECT is \"off\".");
    m.def("_default_probe", &default_probe, py::arg("url"),
          "(answered, model ids) for one base address: one GET of <url>/v1/models, 2 s time-out.");
    m.attr("Detected") = make_detected_class();

    py::tuple named = py::make_tuple("vllm", "llamacpp");
    m.attr("_NAMED") = named;
    py::dict ports;
    for (py::handle name : named) ports[name] = defaults[name];
    m.attr("_PORTS") = ports;
    py::dict display;
    display["vllm"] = "vLLM";
    display["llamacpp"] = "llama.cpp";
    m.attr("DISPLAY") = display;
}
