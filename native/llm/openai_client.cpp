// Chat client for any endpoint that speaks the OpenAI chat-completions API.
//
// One request shape that such servers share, sent with httpx (a client of its
// own for every request, closed when the request is done, so every request
// has a connection of its own) and read with the interpreter's JSON facility.
// The records and the error are the Ollama client module's, so both clients
// look alike to their callers.
//
// No request follows a redirect, and each request's time-out bounds the whole
// exchange, not only each of its reads: a server that keeps sending a byte now
// and then cannot hold a call past it.
//
// The agent writes its turns in the form the Ollama API takes: an assistant
// turn lists its tool calls with the arguments as a mapping and no call id,
// and a tool turn does not say which call it answers. Hosted endpoints refuse
// that, so the request carries a translated copy of the turns.
#include <torvel/common.hpp>
#include <torvel/exchange_deadline.hpp>
#include <torvel/pyobj.hpp>
#include <torvel/py_items.hpp>
#include <torvel/raising.hpp>

#include <set>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.llm.openai_client";
// Seconds a chat request may take, as a whole; the module attribute
// _REQUEST_TIMEOUT_S holds it and is read at each call.
constexpr double kRequestTimeout = 600.0;
// Seconds the model list may take, as a whole.
constexpr double kModelsTimeout = 30.0;
// Longest piece of a reply or an error body quoted in a message.
constexpr Py_ssize_t kQuoteLength = 200;

constexpr ModuleAttr module_attr{kModule};

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void erase_all(std::string& text, const std::string& what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// The first characters (not bytes) of str(value).
std::string quoted(py::handle value) {
    py::str text(value);
    return utf8(text[py::slice(0, kQuoteLength, 1)]);
}

std::string base_url_of(py::handle self) {
    py::object base_url = self.attr("base_url");
    if (!PyUnicode_Check(base_url.ptr())) throw py::type_error("base_url must be a str, not " + type_name(base_url));
    return utf8(base_url);
}

std::string host_text(py::handle self) { return utf8(self.attr("host")); }

py::object unavailable(const std::string& message) { return module_attr("LLMUnavailableError")(py::str(message)); }

// ---------------------------------------------------------------- construction and request parts

void client_init(py::object self, py::object config) {
    self.attr("model") = config.attr("model");
    py::object base_url = config.attr("base_url");
    if (!PyUnicode_Check(base_url.ptr()))
        throw py::type_error("base_url must be a str, not " + type_name(base_url));
    self.attr("base_url") = base_url.attr("rstrip")("/");
    self.attr("api_key") = config.attr("api_key");
}

py::str client_host(py::object self) {
    std::string text = base_url_of(self);
    erase_all(text, "http://");
    erase_all(text, "https://");
    return py::str(text);
}

py::dict client_headers(py::object self) {
    py::dict headers;
    py::object key = self.attr("api_key");
    // An empty "Bearer" header is not the same as none: servers that take no
    // credential may refuse it.
    if (truthy(key)) headers["Authorization"] = py::str("Bearer " + text_of(key));
    return headers;
}

// base_url with the version path added unless it already ends in it.
std::string versioned(py::handle self, const char* route) {
    std::string base = base_url_of(self);
    return ends_with(base, "/v1") ? base + route : base + "/v1" + route;
}

py::str client_endpoint(py::object self) { return py::str(versioned(self, "/chat/completions")); }

// ---------------------------------------------------------------- error translation

py::object client_unavailable(py::object self, py::object exc) {
    require_instance(exc, builtin("Exception"), "exc");
    py::object httpx = module_attr("httpx");
    std::string host = host_text(self);
    if (py::isinstance(exc, httpx.attr("ConnectError")))
        return unavailable("could not reach the LLM endpoint at " + host +
                           "\n   Check the server is running and this machine can reach it, or set"
                           "\n   TORVEL_LLM_URL to the right address.");
    if (py::isinstance(exc, httpx.attr("TimeoutException")))
        return unavailable("the LLM endpoint at " + host + " did not answer in time");
    if (py::isinstance(exc, httpx.attr("HTTPStatusError"))) {
        py::object response = exc.attr("response");
        std::string detail = quoted(response.attr("text"));
        py::object status_code = response.attr("status_code");
        std::string status = text_of(builtin("int")(status_code));
        bool credential = status_code.equal(py::int_(401)) || status_code.equal(py::int_(403));
        if (credential && truthy(self.attr("api_key")))
            return unavailable("the LLM endpoint at " + host + " refused the API key (HTTP " + status + "): " + detail);
        if (credential)
            return unavailable("the LLM endpoint at " + host + " wants a credential (HTTP " + status + "): " + detail +
                               "\n   Set TORVEL_LLM_API_KEY to the key this endpoint expects.");
        return unavailable("the LLM endpoint at " + host + " answered HTTP " + status + ": " + detail);
    }
    return unavailable("LLM request failed at " + host + ": " + text_of(exc));
}

// Runs one request on an httpx client of its own that follows no redirect and
// applies `timeout` (anything httpx takes for one): `send(client, trace)`
// sends it, with `trace` as the request's trace extension. Then the status
// check and the decoding of the body. The time-out for one read bounds the
// exchange as a whole. Any failure of all this, or an exchange that ran out
// of time, becomes the client's LLMUnavailableError, chained to that failure.
template <typename Send>
py::object guarded(py::handle self, py::object timeout, Send send) {
    ExchangeDeadline exchange;
    py::object reply, cause;
    try {
        py::object client = module_attr("httpx").attr("Client")(py::arg("timeout") = timeout,
                                                                 py::arg("follow_redirects") = false);
        py::object response;
        try {
            exchange.arm(client.attr("timeout").attr("read"));
            response = send(client, exchange.tracer());
        } catch (...) {
            client.attr("close")();
            throw;
        }
        client.attr("close")();
        response.attr("raise_for_status")();
        reply = response.attr("json")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cause = e.value();
    }
    if (exchange.expired()) cause = deadline_error(exchange, cause);
    if (cause) raise_object(self.attr("_unavailable")(cause), cause);
    return reply;
}

py::dict traced(py::object trace) {
    py::dict extensions;
    extensions["trace"] = trace;
    return extensions;
}

// ---------------------------------------------------------------- turns in the endpoint's form

bool is_role(py::handle turn, const char* role) {
    return PyDict_Check(turn.ptr()) && turn.attr("get")("role").equal(py::str(role));
}

bool is_nonempty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

// The tool-call entries of an assistant turn, or an empty handle.
py::object assistant_calls(py::handle turn) {
    if (!is_role(turn, "assistant")) return py::object();
    py::object calls = turn.attr("get")("tool_calls");
    if (!PyList_Check(calls.ptr()) || py::len(calls) == 0) return py::object();
    return calls;
}

// A copy of the caller's turns in which every tool call has an id unique in
// the request, the type "function" and its arguments as JSON text, and every
// tool turn names the call that it answers: the n-th tool turn after an
// assistant turn answers its n-th call. Turns without tool calls are sent as
// they are; the caller's list and turns are not changed.
py::list wire_messages(const py::list& caller_messages) {
    // Owned turns: reading a turn (a mapping subclass's get) may run code that
    // changes the caller's list.
    const std::vector<py::object> messages = seq_items(caller_messages);
    std::set<std::string> taken;
    for (py::handle turn : messages) {
        py::object calls = assistant_calls(turn);
        if (!calls) continue;
        for (py::handle entry : calls) {
            if (!PyDict_Check(entry.ptr())) continue;
            py::object id = entry.attr("get")("id");
            if (is_nonempty_text(id)) taken.insert(utf8(id));
        }
    }
    long next_id = 0;
    auto new_id = [&]() {
        std::string id;
        do id = "call_" + std::to_string(++next_id);
        while (taken.count(id));
        taken.insert(id);
        return py::str(id);
    };

    py::object dumps = module_attr("json").attr("dumps");
    py::object dict = builtin("dict");
    py::list out;
    std::vector<py::object> answered;  // ids of the last assistant turn's calls
    size_t position = 0;
    for (py::handle turn : messages) {
        if (py::object calls = assistant_calls(turn)) {
            answered.clear();
            position = 0;
            py::list wire_calls;
            for (py::handle entry : calls) {
                if (!PyDict_Check(entry.ptr())) {
                    wire_calls.append(entry);
                    answered.emplace_back();
                    continue;
                }
                py::object id = entry.attr("get")("id");
                if (!is_nonempty_text(id)) id = new_id();
                py::object type = entry.attr("get")("type");
                py::dict call;
                call["id"] = id;
                call["type"] = truthy(type) ? type : py::str("function");
                py::object function = entry.attr("get")("function");
                if (PyDict_Check(function.ptr())) {
                    py::dict wire_function = dict(function);
                    py::object arguments = function.attr("get")("arguments");
                    if (arguments.is_none()) wire_function["arguments"] = py::str("{}");
                    else if (!PyUnicode_Check(arguments.ptr())) wire_function["arguments"] = dumps(arguments);
                    function = wire_function;
                }
                call["function"] = function;
                for (auto& [key, value] : dict_items(entry)) {
                    if (!call.contains(key)) call[key] = value;
                }
                wire_calls.append(call);
                answered.push_back(id);
            }
            py::dict wire_turn = dict(turn);
            wire_turn["tool_calls"] = wire_calls;
            out.append(wire_turn);
            continue;
        }
        if (is_role(turn, "tool")) {
            if (position < answered.size()) {
                py::object id = answered[position++];
                if (id && !is_nonempty_text(turn.attr("get")("tool_call_id"))) {
                    py::dict wire_turn = dict(turn);
                    wire_turn["tool_call_id"] = id;
                    out.append(wire_turn);
                    continue;
                }
            }
        } else {
            // Any other turn ends the answers to the last tool calls.
            answered.clear();
            position = 0;
        }
        out.append(turn);
    }
    return out;
}

// ---------------------------------------------------------------- chat

[[noreturn]] void no_message(py::handle self, py::handle reply, py::handle cause = py::handle()) {
    raise_object(unavailable("the LLM endpoint at " + host_text(self) + " returned no choices[0].message: " + quoted(reply)),
                 cause);
}

// A tool call's arguments from their wire form: JSON text decoded to whatever
// it holds; a mapping (or pairs) copied; nothing, or anything unreadable, is
// an empty mapping.
py::object decode_arguments(py::handle raw) {
    py::object dict = builtin("dict");
    try {
        if (PyUnicode_Check(raw.ptr())) return module_attr("json").attr("loads")(raw);
        if (!truthy(raw)) return dict();
        return dict(raw);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return dict();
        throw;
    }
}

py::object text_or_empty(py::handle value) {
    if (!truthy(value)) return py::str("");
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return py::str(value);
}

py::object client_chat(py::object self, py::object messages, py::object tools) {
    require_list(messages, "messages");
    require_list(tools, "tools", /*allow_none=*/true);

    py::object model = self.attr("model");
    if (!truthy(model))
        raise_object(unavailable("no model is set for the endpoint at " + host_text(self) +
                                 "\n   Its model names are its own, so there is nothing to default to. Set one:"
                                 "\n   TORVEL_MODEL=<a model this endpoint serves>"));

    py::object timeout = module_attr("_REQUEST_TIMEOUT_S");
    py::object reply = guarded(self, timeout, [&](py::object client, py::object trace) {
        py::dict body;
        body["model"] = model;
        body["messages"] = wire_messages(py::reinterpret_borrow<py::list>(messages));
        if (truthy(tools)) body["tools"] = tools;
        py::object endpoint = self.attr("_endpoint")();
        py::object headers = self.attr("_headers")();
        return client.attr("post")(endpoint, py::arg("json") = body, py::arg("headers") = headers,
                                   py::arg("extensions") = traced(trace));
    });

    py::object message;
    try {
        message = reply[py::str("choices")][py::int_(0)][py::str("message")];
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_KeyError) || e.matches(PyExc_IndexError) || e.matches(PyExc_TypeError))) throw;
        no_message(self, reply, e.value());
    }
    // A message, its tool-call list, an entry or its function of another kind
    // than the API's is a reply without a usable message as well.
    if (!PyDict_Check(message.ptr())) no_message(self, reply);

    py::object ToolCall = module_attr("ToolCall");
    py::list calls;
    py::object raw_calls = message.attr("get")("tool_calls");
    if (truthy(raw_calls)) {
        if (!PyList_Check(raw_calls.ptr())) no_message(self, reply);
        for (py::handle entry : raw_calls) {
            py::object function = py::dict();
            if (truthy(entry)) {
                if (!PyDict_Check(entry.ptr())) no_message(self, reply);
                py::object given = entry.attr("get")("function");
                if (truthy(given)) {
                    if (!PyDict_Check(given.ptr())) no_message(self, reply);
                    function = given;
                }
            }
            py::object arguments = decode_arguments(function.attr("get")("arguments"));
            calls.append(ToolCall(text_or_empty(function.attr("get")("name")), arguments));
        }
    }
    py::object content = text_or_empty(message.attr("get")("content"));
    return module_attr("LLMResponse")(content, calls);
}

py::object client_generate(py::object self, py::object prompt, py::object options) {
    require_str(prompt, "prompt");
    require_dict(options, "options", /*allow_none=*/true);
    py::dict turn;
    turn["role"] = "user";
    turn["content"] = prompt;
    py::list messages;
    messages.append(turn);
    py::object reply = self.attr("chat")(messages);
    py::dict out;
    out["response"] = reply.attr("content");
    out["done"] = py::bool_(true);
    return out;
}

// ---------------------------------------------------------------- model listing and health check

[[noreturn]] void unreadable_models(py::handle self, py::handle reply) {
    raise_object(unavailable("the LLM endpoint at " + host_text(self) + " returned no model list: " + quoted(reply)));
}

py::list client_list_models(py::object self) {
    py::object reply = guarded(self, py::float_(kModelsTimeout), [&](py::object client, py::object trace) {
        return client.attr("get")(py::str(versioned(self, "/models")), py::arg("headers") = self.attr("_headers")(),
                                  py::arg("extensions") = traced(trace));
    });
    // The API's shape is {"data": [{"id": ...}, ...]}; a plain name in place
    // of an entry is taken as the name.
    if (!PyDict_Check(reply.ptr())) unreadable_models(self, reply);
    py::object data = reply.attr("get")("data");
    py::list names;
    if (!truthy(data)) return names;
    if (!PyList_Check(data.ptr())) unreadable_models(self, reply);
    for (py::handle entry : data) {
        py::object id;
        if (PyDict_Check(entry.ptr())) id = entry.attr("get")("id");
        else if (PyUnicode_Check(entry.ptr())) id = py::reinterpret_borrow<py::object>(entry);
        else continue;
        if (truthy(id)) names.append(text_or_empty(id));
    }
    return names;
}

void client_health_check(py::object self) {
    py::list names = py::list(self.attr("list_models")());
    py::object model = self.attr("model");
    if (py::len(names) > 0 && !names.contains(model)) {
        std::string listed;
        for (const py::object& name : seq_items(names)) {  // owned: a name's text form runs code
            if (!listed.empty()) listed += ", ";
            listed += text_of(name);
        }
        raise_object(unavailable("model '" + text_of(model) + "' is not served by " + host_text(self) +
                                 "\n   Available: " + listed + "\n   Set TORVEL_MODEL to one of those."));
    }
    py::dict turn;
    turn["role"] = "user";
    turn["content"] = "hi";
    py::list messages;
    messages.append(turn);
    self.attr("chat")(messages);
}

// ---------------------------------------------------------------- building the module

py::object build_client_class() {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "OpenAIClient";
    ns["__doc__"] = "LLM client for any OpenAI-compatible endpoint (local or remote).";
    py::object cls = type("OpenAIClient", py::tuple(), ns);

    // pybind11 treats a function named __init__ as a constructor of its own
    // classes, so the initialiser carries another name.
    cls.attr("__init__") = py::cpp_function(&client_init, py::name("_init"), py::is_method(cls), py::arg("config"));
    cls.attr("host") = builtin("property")(py::cpp_function(&client_host, py::name("host")), py::none(), py::none(),
                                           "The endpoint's address without its scheme, for display.");
    cls.attr("_headers") = py::cpp_function(&client_headers, py::name("_headers"), py::is_method(cls),
                                            "The bearer header when a key is set, else no header.");
    cls.attr("_endpoint") = py::cpp_function(&client_endpoint, py::name("_endpoint"), py::is_method(cls),
                                             "The chat-completions address.");
    cls.attr("chat") = py::cpp_function(&client_chat, py::name("chat"), py::is_method(cls), py::arg("messages"),
                                        py::arg("tools") = py::none(),
                                        "Send a chat request; an LLMResponse with the reply and its tool calls.");
    cls.attr("generate") = py::cpp_function(&client_generate, py::name("generate"), py::is_method(cls),
                                            py::arg("prompt"), py::arg("options") = py::none(),
                                            "The prompt as one user turn; {\"response\": text, \"done\": True}.");
    cls.attr("_unavailable") = py::cpp_function(&client_unavailable, py::name("_unavailable"), py::is_method(cls),
                                                py::arg("exc"), "The LLMUnavailableError for a failed request.");
    cls.attr("list_models") = py::cpp_function(&client_list_models, py::name("list_models"), py::is_method(cls),
                                               "List the models this endpoint serves (`GET /v1/models`).");
    cls.attr("health_check") = py::cpp_function(&client_health_check, py::name("health_check"), py::is_method(cls),
                                                "Verify the endpoint is reachable and serves the configured model.");
    return cls;
}

}  // namespace

PYBIND11_MODULE(openai_client, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Chat client for OpenAI-compatible endpoints.";

    m.attr("json") = py::module_::import("json");
    m.attr("httpx") = py::module_::import("httpx");
    m.attr("LLMConfig") = import_attr("torvel_platform.llm.config", "LLMConfig");
    constexpr const char* kShared = "torvel_platform.llm.ollama_client";
    m.attr("LLMResponse") = import_attr(kShared, "LLMResponse");
    m.attr("LLMUnavailableError") = import_attr(kShared, "LLMUnavailableError");
    m.attr("ToolCall") = import_attr(kShared, "ToolCall");

    m.attr("_REQUEST_TIMEOUT_S") = py::float_(kRequestTimeout);
    py::list exported;
    exported.append("OpenAIClient");
    m.attr("__all__") = exported;
    m.attr("OpenAIClient") = build_client_class();
}
