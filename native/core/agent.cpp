// The agent context and the tool-using chat loop of one agent.
//
// `AgentContext` holds what the tools of one session share (the platform
// object, the product's name and data, the chat client, the last results);
// tools get it by closure. `run_agent` sends the whole conversation on every
// turn, runs the tool calls that the model asks for and feeds each result
// back as a tool turn, until the model answers without calls or the turns run
// out. Tool turns carry no call id: they answer the calls of the assistant
// turn before them in order.
//
// Only the tools that a run offers are run: a call that names any other tool
// is answered as unknown, even when the table holds it.
//
// Loading this module imports nothing of the system and nothing of the
// host's language-model package.
#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

#include <initializer_list>
#include <string>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.core.agent";

constexpr const char* kPlainTextSuffix =
    "\n\nIMPORTANT: Use plain text only. Do not use LaTeX, MathJax, or $...$ notation. "
    "Write numbers and equations in plain text (e.g. 'Cd = 0.299' not '$\\text{Cd} = 0.299$').";
constexpr const char* kThinkEnd = "</think>";

constexpr ModuleAttr module_attr{kModule};

void print_text(py::handle text) { builtin("print")(text); }

bool contains(py::handle container, const char* item) {
    int found = PySequence_Contains(container.ptr(), py::str(item).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Everything after the first "</think>", white space removed at both ends.
py::object after_thinking(py::handle content) {
    py::object parts = content.attr("split")(py::str(kThinkEnd), 1);
    return parts[py::int_(1)].attr("strip")();
}

[[noreturn]] void raise_expected_str(py::handle value) {
    throw py::type_error("Expected str, got " + type_name(value));
}

// ---------------------------------------------------------------- the context

py::object context_model(py::object self) {
    py::object model = self.attr("llm").attr("model");
    if (!model.is_none() && !PyUnicode_CheckExact(model.ptr())) raise_expected_str(model);
    return model;
}

py::object build_context_class() {
    py::object dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    py::dict factory;
    factory["default_factory"] = builtin("dict");

    py::list fields;
    fields.append(py::make_tuple("platform", "Torvel"));
    fields.append(py::make_tuple("vname", "str"));
    fields.append(py::make_tuple("vehicle", "dict[str, Any]"));
    fields.append(py::make_tuple("llm", "LLMClient"));
    fields.append(py::make_tuple("last_aero_result", "dict[str, Any]", field(**factory)));
    fields.append(py::make_tuple("last_dyn_result", "dict[str, Any]", field(**factory)));

    py::dict ns;
    ns["__module__"] = kModule;
    ns["__doc__"] = "State shared by the agent tools of one session.";
    ns["model"] = builtin("property")(py::cpp_function(&context_model, py::name("model")), py::none(), py::none(),
                                      "The model name of the context's chat client.");
    py::dict kwargs;
    kwargs["namespace"] = ns;
    return dataclasses.attr("make_dataclass")("AgentContext", fields, **kwargs);
}

// ---------------------------------------------------------------- the loop

py::dict turn(const char* role, py::handle content) {
    py::dict message;
    message["role"] = role;
    message["content"] = content;
    return message;
}

// The result of one tool call, as the model will read it.
py::object run_tool(py::handle tool, py::handle arguments, const py::dict& registry, const py::list& offered_names) {
    int offered = PySequence_Contains(offered_names.ptr(), tool.ptr());
    if (offered < 0) throw py::error_already_set();
    py::object entry = offered == 1 ? registry.attr("get")(tool) : py::none();
    if (!truthy(entry)) return concat({py::str("Error: unknown tool '"), tool, py::str("'")});
    try {
        py::object fn = entry[py::str("fn")];
        // A new keyword mapping: the tool cannot change the arguments that the
        // assistant turn recorded.
        py::object kwargs = builtin("dict")(arguments);
        PyObject* result = PyObject_Call(fn.ptr(), py::tuple().ptr(), kwargs.ptr());
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return concat({py::str("Error executing "), tool, py::str(": "), py::str(e.value())});
    }
}

py::object run_agent(py::object ctx, py::object name, py::object system_prompt, py::object user_message,
                     py::object tools_registry, py::object tool_names, py::object max_turns) {
    require_str(name, "name");
    require_str(system_prompt, "system_prompt");
    require_str(user_message, "user_message");
    require_dict(tools_registry, "tools_registry");
    require_list(tool_names, "tool_names");
    py::int_ turns = int_param(max_turns, "max_turns");
    py::dict registry = py::reinterpret_borrow<py::dict>(tools_registry);
    py::list names = py::reinterpret_borrow<py::list>(tool_names);

    py::list offered;
    for (py::handle tool : names) offered.append(registry[tool][py::str("schema")]);
    py::object tools = py::len(offered) == 0 ? py::object(py::none()) : py::object(offered);

    py::list messages;
    messages.append(turn("system", concat({system_prompt, py::str(kPlainTextSuffix)})));
    messages.append(turn("user", user_message));

    py::object dumps = module_attr("json").attr("dumps");
    py::dict compact;
    compact["separators"] = py::make_tuple(",", ":");

    const long long limit = clamp_ll(turns);
    for (long long i = 0; i < limit; ++i) {
        py::object reply;
        try {
            reply = ctx.attr("llm").attr("chat")(py::arg("messages") = messages, py::arg("tools") = tools);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return concat({py::str("[!] "), name, py::str(" stopped: LLM call failed ("), py::str(e.value()),
                           py::str(").")});
        }

        py::object calls = reply.attr("tool_calls");
        py::object content = reply.attr("content");
        if (truthy(calls)) {
            if (truthy(content)) {
                py::object narration = contains(content, kThinkEnd) ? after_thinking(content) : content;
                if (truthy(narration)) {
                    print_text(concat({py::str("\n   "), name, py::str(":")}));
                    print_text(concat({py::str("   "), narration}));
                }
            }

            // The assistant turn lists the calls as they came; each call is
            // read once, so its arguments are the same object everywhere.
            py::list recorded;
            py::list pending;
            for (py::handle call : calls) {
                py::object tool = call.attr("name");
                py::object arguments = call.attr("arguments");
                py::dict function;
                function["name"] = tool;
                function["arguments"] = arguments;
                py::dict entry;
                entry["function"] = function;
                recorded.append(entry);
                pending.append(py::make_tuple(tool, arguments));
            }
            py::dict assistant = turn("assistant", content);
            assistant["tool_calls"] = recorded;
            messages.append(assistant);

            for (py::handle item : pending) {
                py::object tool = item[py::int_(0)];
                py::object arguments = item[py::int_(1)];
                print_text(concat({py::str("   "), tool, py::str("("), dumps(arguments, **compact), py::str(")")}));
                py::object result = run_tool(tool, arguments, registry, names);
                print_text(concat({py::str("   -> "), result}));
                messages.append(turn("tool", result));
            }
            continue;
        }

        py::object final_answer = contains(content, kThinkEnd) ? after_thinking(content) : content;
        print_text(concat({py::str("\n   "), name, py::str(" response:")}));
        print_text(concat({py::str("   "), final_answer}));
        if (!PyUnicode_CheckExact(final_answer.ptr())) raise_expected_str(final_answer);
        return final_answer;
    }
    return concat({py::str("[!] "), name, py::str(" reached max turns ("), py::str(turns),
                   py::str(") without completing.")});
}

}  // namespace

PYBIND11_MODULE(agent, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The agent context and the tool-using chat loop.";

    m.attr("json") = py::module_::import("json");
    py::object dataclasses = py::module_::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");

    m.attr("AgentContext") = build_context_class();
    m.def("run_agent", &run_agent, py::arg("ctx"), py::arg("name"), py::arg("system_prompt"), py::arg("user_message"),
          py::arg("tools_registry"), py::arg("tool_names"), py::arg("max_turns") = 10,
          "Run one tool-using agent until it answers or its turns run out; the answer or a stop message.");
}
