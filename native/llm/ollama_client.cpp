// Chat client for an Ollama server, and the records and the error that every
// chat client of the package shares.
//
// Requests go through the ollama library's client; its transport raises httpx
// errors (time-outs, failed reads) besides the library's own ResponseError and
// RequestError, and every generation path turns those into one error type
// whose message is the whole text the command line shows. The readiness probe
// is a plain GET through urllib, so that it works without the library.
//
// No request follows a redirect: a prompt goes only to the address that the
// user configured (and, for a remote one, agreed to), never to wherever that
// address points on. A redirect is an error answer like any other. Every
// request is bounded as a whole by its time-out, not only each of its reads.
#include <torvel/common.hpp>
#include <torvel/exchange_deadline.hpp>
#include <torvel/pyobj.hpp>
#include <torvel/py_items.hpp>
#include <torvel/raising.hpp>

#include <string>
#include <string_view>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.llm.ollama_client";
constexpr const char* kDownloadUrl = "https://ollama.com/download";
// Seconds each request of a client may take, as a whole (the library client's
// time-out, which bounds each read as well).
constexpr int kRequestTimeout = 600;
// Seconds the readiness probe waits by default.
constexpr int kProbeTimeout = 5;

constexpr ModuleAttr module_attr{kModule};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void erase_all(std::string& text, std::string_view what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

// True when the caught error is an instance of `type` (subclasses included).
bool is_a(const py::error_already_set& e, py::handle type) { return e.matches(type); }

// A new LLMUnavailableError carrying `message`.
py::object unavailable(const std::string& message) {
    return module_attr("LLMUnavailableError")(py::str(message));
}

// ---------------------------------------------------------------- error translation

py::object unavailable_from(py::object e, py::object host) {
    require_instance(e, builtin("Exception"), "e");
    require_str(host, "host");
    py::object httpx = module_attr("httpx");
    py::object ollama = module_attr("ollama");
    std::string where = utf8(host);
    auto instance = [&](py::handle type) { return py::isinstance(e, type); };

    if (instance(httpx.attr("TimeoutException")))
        return unavailable("Ollama request timed out at " + where +
                           "\n   The model may still be loading, or the host is busy. Wait a moment and retry.");
    if (instance(httpx.attr("TransportError")) || instance(builtin("ConnectionError")))
        return unavailable("Could not reach Ollama at " + where + "\n   Make sure Ollama is running: " +
                           kDownloadUrl);
    if (instance(ollama.attr("ResponseError"))) {
        py::object error = e.attr("error");
        std::string detail = truthy(error) ? text_of(error) : text_of(e);
        return unavailable("Ollama error " + text_of(e.attr("status_code")) + ": " + detail);
    }
    if (instance(ollama.attr("RequestError")))
        return unavailable("Ollama request failed at " + where + ": " + text_of(e));
    return unavailable("LLM request failed: " + text_of(e));
}

// The failures of a library call that become LLMUnavailableError.
bool translated(const py::error_already_set& e) {
    py::object ollama = module_attr("ollama");
    return is_a(e, module_attr("httpx").attr("TransportError")) || is_a(e, PyExc_ConnectionError) ||
           is_a(e, ollama.attr("RequestError")) || is_a(e, ollama.attr("ResponseError"));
}

// The library client's event hook for each request it is about to send: the
// request joins the exchange under way on this thread, which ends when the
// request's own time-out has passed since the call began.
void join_exchange(py::object request) {
    ExchangeDeadline* exchange = ExchangeDeadline::current();
    if (exchange == nullptr) return;
    py::object extensions = request.attr("extensions");
    py::object timeouts = extensions.attr("get")("timeout");
    if (PyDict_Check(timeouts.ptr())) exchange->arm(timeouts.attr("get")("read"));
    extensions[py::str("trace")] = exchange->tracer();
}

// Calls the library client's `method` with `kwargs` within one bounded
// exchange; its transport and server failures, and an exchange that ran out
// of time, come out as LLMUnavailableError chained to them.
py::object library_call(py::handle self, const char* method, const py::dict& kwargs) {
    py::object client = self.attr("_client");
    ExchangeDeadline exchange;
    py::object reply, cause;
    try {
        reply = client.attr(method)(**kwargs);
    } catch (py::error_already_set& e) {
        bool late = exchange.expired() && e.matches(PyExc_Exception);
        if (!late && !translated(e)) throw;
        cause = late ? deadline_error(exchange, e.value()) : e.value();
    }
    if (!cause && exchange.expired()) cause = deadline_error(exchange);
    if (cause) raise_object(unavailable_from(cause, self.attr("host")), cause);
    return reply;
}

// ---------------------------------------------------------------- the client

void client_init(py::object self, py::object config) {
    self.attr("model") = config.attr("model");
    py::object base_url = config.attr("base_url");
    self.attr("base_url") = base_url;
    py::object httpx = module_attr("httpx");
    py::dict hooks;
    py::list on_request;
    on_request.append(py::cpp_function(&join_exchange, py::name("join_exchange")));
    hooks["request"] = on_request;
    py::dict kwargs;
    kwargs["host"] = base_url;
    kwargs["timeout"] = py::int_(kRequestTimeout);
    kwargs["follow_redirects"] = py::bool_(false);
    // A connection of its own for every request, so that each exchange sees
    // the connection it uses being made.
    kwargs["limits"] = httpx.attr("Limits")(py::arg("max_keepalive_connections") = 0);
    kwargs["event_hooks"] = hooks;
    self.attr("_client") = module_attr("ollama").attr("Client")(**kwargs);
    // Read once: a later change of the variable leaves this client alone.
    self.attr("_keep_alive") =
        env_get("TORVEL_OLLAMA_KEEP_ALIVE", py::str("0"));
}

py::str client_host(py::object self) {
    py::object base_url = self.attr("base_url");
    if (!PyUnicode_Check(base_url.ptr()))
        throw py::type_error("base_url must be a str, not " + type_name(base_url));
    std::string text = utf8(base_url);
    erase_all(text, "http://");
    erase_all(text, "https://");
    return py::str(text);
}

py::object client_chat(py::object self, py::object messages, py::object tools) {
    require_list(messages, "messages");
    require_list(tools, "tools", /*allow_none=*/true);

    py::dict kwargs;
    kwargs["model"] = self.attr("model");
    kwargs["messages"] = messages;
    kwargs["tools"] = truthy(tools) ? tools : py::none();
    kwargs["keep_alive"] = self.attr("_keep_alive");
    py::object reply = library_call(self, "chat", kwargs);

    py::object message = reply[py::str("message")];
    py::object ToolCall = module_attr("ToolCall");
    py::list calls;
    py::object raw_calls = message.attr("get")("tool_calls");
    if (truthy(raw_calls)) {
        py::object dict = builtin("dict");
        for (py::handle entry : raw_calls) {
            py::object function = entry[py::str("function")];
            calls.append(ToolCall(function[py::str("name")], dict(function[py::str("arguments")])));
        }
    }
    py::object content = message.attr("get")("content");
    if (!truthy(content)) content = py::str("");
    return module_attr("LLMResponse")(content, calls);
}

py::object client_generate(py::object self, py::object prompt, py::object options) {
    require_str(prompt, "prompt");
    require_dict(options, "options", /*allow_none=*/true);

    py::dict kwargs;
    kwargs["model"] = self.attr("model");
    kwargs["prompt"] = prompt;
    kwargs["options"] = truthy(options) ? options : py::dict();
    kwargs["keep_alive"] = self.attr("_keep_alive");
    py::object reply = library_call(self, "generate", kwargs);
    return builtin("dict")(reply);
}

py::list client_list_models(py::object self) {
    // Failures pass as the library raises them; an exchange past its time-out
    // ends with httpx's read time-out, as a slow read does.
    py::object listing;
    {
        ExchangeDeadline exchange;
        py::object cause;
        try {
            listing = self.attr("_client").attr("list")();
        } catch (py::error_already_set& e) {
            if (!(exchange.expired() && e.matches(PyExc_Exception))) throw;
            cause = e.value();
        }
        if (exchange.expired()) raise_object(deadline_error(exchange, cause), cause);
    }
    py::list names;
    for (py::handle entry : listing[py::str("models")]) {
        py::object name = entry.attr("get")("model");
        if (truthy(name)) names.append(name);
    }
    return names;
}

// The probe's connection hands its socket to the exchange under way as soon
// as it is connected (before a TLS handshake, which the TLS class, built on
// this one, does afterwards).
void probe_connect(py::object self) {
    builtin("super")(module_attr("_ProbeConnection"), self).attr("connect")();
    ExchangeDeadline* exchange = ExchangeDeadline::current();
    if (exchange != nullptr) exchange->watch(self.attr("sock").attr("fileno")().cast<int>());
}

py::object probe_http_open(py::object self, py::object request) {
    return self.attr("do_open")(module_attr("_ProbeConnection"), request);
}

py::object probe_https_open(py::object self, py::object request) {
    return self.attr("do_open")(module_attr("_ProbeTLSConnection"), request);
}

// An opener like urllib's default one, but without redirects: a redirect
// answer is an error status, and nothing is sent to where it points.
py::object probe_opener() {
    py::module_ request = py::module_::import("urllib.request");
    py::object opener = request.attr("OpenerDirector")();
    py::object handlers[] = {request.attr("ProxyHandler")(), request.attr("UnknownHandler")(),
                             module_attr("_ProbeHTTPHandler")(), request.attr("HTTPDefaultErrorHandler")(),
                             request.attr("HTTPErrorProcessor")()};
    for (py::object& handler : handlers) opener.attr("add_handler")(handler);
    py::object tls = module_attr("_ProbeHTTPSHandler");
    if (!tls.is_none()) opener.attr("add_handler")(tls());
    return opener;
}

bool ping_ollama(py::object host, py::object timeout) {
    require_str(host, "host");
    py::int_ seconds = int_param(timeout, "timeout");
    std::string address = utf8(host);
    if (!starts_with(address, "http://") && !starts_with(address, "https://")) address = "http://" + address;
    address += "/api/tags";
    py::object opener = probe_opener();
    // The time-out bounds the whole probe, not only each read.
    ExchangeDeadline exchange;
    exchange.arm(seconds);
    try {
        opener.attr("open")(py::str(address), py::arg("timeout") = seconds).attr("close")();
    } catch (py::error_already_set& e) {
        // URLError and HTTPError are OSErrors, and so are refused connections,
        // failed look-ups and time-outs; a connection cut at the deadline may
        // end in anything.
        if (e.matches(PyExc_OSError) || (exchange.expired() && e.matches(PyExc_Exception))) return false;
        throw;
    }
    return !exchange.expired();
}

std::string joined(const py::list& names) {
    std::string out;
    for (const py::object& name : seq_items(names)) {  // owned: a name's text form runs code
        if (!out.empty()) out += ", ";
        out += text_of(name);
    }
    return out;
}

// The configured model is installed when a listed name is exactly it, or, for
// a name without a tag, is it with the ":latest" tag that the server adds.
// (A ":" before the last "/" belongs to a registry's port, not to a tag.)
bool model_installed(py::handle model, const py::list& names) {
    if (!PyUnicode_Check(model.ptr())) return false;
    std::string wanted = utf8(model);
    if (wanted.empty()) return false;
    auto slash = wanted.rfind('/');
    bool tagged = wanted.find(':', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
    std::string latest = wanted + ":latest";
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) continue;
        std::string listed = utf8(name);
        if (listed == wanted || (!tagged && listed == latest)) return true;
    }
    return false;
}

void client_health_check(py::object self) {
    std::string host = utf8(self.attr("host"));
    bool remote = host.find("localhost") == std::string::npos && host.find("127.0.0.1") == std::string::npos;

    // The probe keeps the configured scheme; a bare host is probed over http.
    py::object base_url = self.attr("base_url");
    bool https = PyUnicode_Check(base_url.ptr()) && starts_with(utf8(base_url), "https://");
    py::str probe_host(https ? "https://" + host : host);
    if (!truthy(self.attr("_ping_ollama")(probe_host))) {
        std::string hint = remote ? "   Check the remote machine is running Ollama\n   and is accessible from this network."
                                  : std::string("   Make sure Ollama is running: ") + kDownloadUrl;
        raise_object(unavailable("Ollama not reachable at " + host + "\n" + hint));
    }

    py::list names;
    try {
        names = py::list(self.attr("list_models")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object cause = e.value();
        raise_object(unavailable("Could not list models on " + host + ": " + text_of(cause)), cause);
    }

    py::object model = self.attr("model");
    if (!model_installed(model, names)) {
        std::string available = py::len(names) == 0 ? std::string("none") : joined(names);
        std::string wanted = text_of(model);
        raise_object(unavailable("Model '" + wanted + "' not found on " + host + "\n   Available: " + available +
                                 "\n   Pull it with: ollama pull " + wanted));
    }

    // Warm-up: a one-token generation proves that the model loads and answers.
    const int attempts = remote ? 4 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            py::dict options;
            options["num_predict"] = py::int_(1);
            py::object reply = self.attr("generate")(py::arg("prompt") = "hi", py::arg("options") = options);
            if (truthy(reply.attr("get")("done"))) return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (attempt + 1 < attempts) {
            int pause = remote ? 3 : (1 << attempt);
            import_attr("time", "sleep")(py::int_(pause));
        }
    }
    raise_object(unavailable("Ollama at " + host +
                             " is reachable but not generating\n   Model may still be loading. Wait a moment and retry."));
}

// ---------------------------------------------------------------- building the module

py::object build_error() {
    PyObject* cls = PyErr_NewExceptionWithDoc(
        "torvel_platform.llm.ollama_client.LLMUnavailableError",
        "Raised when the LLM backend is unreachable or misconfigured.\n\n"
        "The CLI layer catches this and prints setup guidance; the client never\n"
        "ends the process itself.",
        PyExc_RuntimeError, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cls);
}

py::object build_record(const char* name, const char* doc, py::list fields) {
    py::object cls = py::module_::import("dataclasses").attr("make_dataclass")(name, fields);
    cls.attr("__module__") = kModule;
    cls.attr("__doc__") = doc;
    return cls;
}

py::object build_client_class() {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "OllamaClient";
    ns["__doc__"] = "LLM client for Ollama backends (local or remote).";
    py::object cls = type("OllamaClient", py::tuple(), ns);

    // pybind11 treats a function named __init__ as a constructor of its own
    // classes, so the initialiser carries another name.
    cls.attr("__init__") = py::cpp_function(&client_init, py::name("_init"), py::is_method(cls), py::arg("config"));
    cls.attr("host") = builtin("property")(py::cpp_function(&client_host, py::name("host")), py::none(), py::none(),
                                           "The server's address without its scheme, for display.");
    cls.attr("chat") = py::cpp_function(&client_chat, py::name("chat"), py::is_method(cls), py::arg("messages"),
                                        py::arg("tools") = py::none(),
                                        "Send a chat request; an LLMResponse with the reply and its tool calls.");
    cls.attr("generate") = py::cpp_function(&client_generate, py::name("generate"), py::is_method(cls),
                                            py::arg("prompt"), py::arg("options") = py::none(),
                                            "One completion of a prompt; the library's reply as a mapping.");
    cls.attr("list_models") = py::cpp_function(&client_list_models, py::name("list_models"), py::is_method(cls),
                                               "Names of the models installed on the server.");
    cls.attr("health_check") = py::cpp_function(
        &client_health_check, py::name("health_check"), py::is_method(cls),
        "Verify Ollama is reachable and the model is available.\n\n"
        "Raises LLMUnavailableError when Ollama is unreachable, the model is\n"
        "missing, or the model hangs on load; the command line decides what to print.");
    cls.attr("_ping_ollama") = builtin("staticmethod")(
        py::cpp_function(&ping_ollama, py::name("_ping_ollama"), py::arg("host"), py::arg("timeout") = kProbeTimeout,
                         "Return True if Ollama API responds at host."));
    return cls;
}

// The probe's connection classes and the urllib handlers that use them.
void build_probe_classes(py::module_& m) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::module_ client = py::module_::import("http.client");
    py::module_ request = py::module_::import("urllib.request");
    auto make = [&](const char* name, py::tuple bases) {
        py::dict ns;
        ns["__module__"] = kModule;
        ns["__qualname__"] = name;
        py::object cls = type(name, bases, ns);
        m.attr(name) = cls;
        return cls;
    };
    py::object plain = make("_ProbeConnection", py::make_tuple(client.attr("HTTPConnection")));
    plain.attr("connect") = py::cpp_function(&probe_connect, py::name("connect"), py::is_method(plain));
    py::object handler = make("_ProbeHTTPHandler", py::make_tuple(request.attr("HTTPHandler")));
    handler.attr("http_open") =
        py::cpp_function(&probe_http_open, py::name("http_open"), py::is_method(handler));
    m.attr("_ProbeTLSConnection") = py::none();
    m.attr("_ProbeHTTPSHandler") = py::none();
    if (py::hasattr(client, "HTTPSConnection") && py::hasattr(request, "HTTPSHandler")) {
        make("_ProbeTLSConnection", py::make_tuple(client.attr("HTTPSConnection"), plain));
        py::object tls = make("_ProbeHTTPSHandler", py::make_tuple(request.attr("HTTPSHandler")));
        tls.attr("https_open") = py::cpp_function(&probe_https_open, py::name("https_open"), py::is_method(tls));
    }
}

}  // namespace

PYBIND11_MODULE(ollama_client, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Ollama chat client and the records and error shared by the chat clients.";

    m.attr("httpx") = py::module_::import("httpx");
    m.attr("ollama") = py::module_::import("ollama");
    m.attr("LLMConfig") = import_attr("torvel_platform.llm.config", "LLMConfig");

    m.attr("LLMUnavailableError") = build_error();
    m.def("_unavailable_from", &unavailable_from, py::arg("e"), py::arg("host"),
          "Translate transport/timeout errors into a clean CLI-facing error.");

    py::object any = py::module_::import("typing").attr("Any");
    py::object str = builtin("str");
    py::list tool_call_fields;
    tool_call_fields.append(py::make_tuple("name", str));
    tool_call_fields.append(py::make_tuple("arguments", builtin("dict")[py::make_tuple(str, any)]));
    m.attr("ToolCall") = build_record("ToolCall", "Normalised tool call from LLM response.", tool_call_fields);
    py::list response_fields;
    response_fields.append(py::make_tuple("content", str));
    response_fields.append(py::make_tuple("tool_calls", builtin("list")[m.attr("ToolCall")]));
    m.attr("LLMResponse") = build_record("LLMResponse", "Normalised LLM response.", response_fields);

    m.attr("OllamaClient") = build_client_class();
    m.attr("OLLAMA_DOWNLOAD_URL") = kDownloadUrl;
    build_probe_classes(m);
}
