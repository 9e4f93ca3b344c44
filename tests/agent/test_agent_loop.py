"""The agent context and the agent loop: real chat clients against loopback
chat servers, and a scripted client for the cases a server cannot send."""

from __future__ import annotations

import dataclasses
import re
from decimal import Decimal

import pytest

from support.chat_servers import Reply, client_without_server, openai_message, openai_tool_call
from torvel_platform.core.agent import AgentContext, run_agent
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import LLMResponse, OllamaClient, ToolCall
from torvel_platform.llm.openai_client import OpenAIClient

SUFFIX = ("\n\nIMPORTANT: Use plain text only. Do not use LaTeX, MathJax, or $...$ notation. Write numbers and "
          "equations in plain text (e.g. 'Cd = 0.299' not '$\\text{Cd} = 0.299$').")


def schema(name):
    return {"type": "function",
            "function": {"name": name, "description": f"the {name} tool",
                         "parameters": {"type": "object", "properties": {"x": {"type": "string"}}}}}


class Tools:
    """A tool table whose tools record their calls."""

    def __init__(self, *names, result=None):
        self.calls: list = []
        self.table = {}
        for name in names:
            self.table[name] = {"fn": self._tool(name, result), "schema": schema(name)}

    def _tool(self, name, result):
        def fn(**kwargs):
            self.calls.append((name, kwargs))
            return f"{name} ran with {sorted(kwargs.items())}" if result is None else result
        return fn


class Scripted:
    """A chat client that answers from a list and records what it was sent."""

    model = "scripted"

    def __init__(self, *replies):
        self.replies = list(replies)
        self.sent: list = []

    def chat(self, messages, tools=None):
        self.sent.append({"messages": messages, "snapshot": [dict(m) for m in messages], "tools": tools})
        item = self.replies.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item


def calls(*pairs):
    return [ToolCall(name, args) for name, args in pairs]


def ctx_for(llm):
    return AgentContext(platform=object(), vname="Alpha", vehicle={}, llm=llm)


def printed(capsys) -> list[str]:
    return capsys.readouterr().out.split("\n")


# ---------------------------------------------------------------- the context


def test_context_is_a_plain_dataclass():
    assert dataclasses.is_dataclass(AgentContext)
    assert [f.name for f in dataclasses.fields(AgentContext)] == [
        "platform", "vname", "vehicle", "llm", "last_aero_result", "last_dyn_result"]
    a = AgentContext("p", "Alpha", {"m": 1}, None)
    b = AgentContext(platform="p", vname="Alpha", vehicle={"m": 1}, llm=None)
    assert a == b and a.last_aero_result == {} and a.last_dyn_result == {}
    assert a.last_aero_result is not b.last_aero_result and a.last_aero_result is not a.last_dyn_result
    a.last_aero_result = {"cd": 0.3}
    assert a != b
    with pytest.raises(TypeError):
        hash(a)
    assert repr(b).startswith("AgentContext(platform='p', vname='Alpha'")
    assert AgentContext.__module__ == "torvel_platform.core.agent"
    with pytest.raises(TypeError):
        AgentContext("p", "Alpha", {})


class WithModel:
    def __init__(self, model):
        self.model = model


@pytest.mark.parametrize("llm, expected", [
    (WithModel("llama3"), "llama3"),
    (WithModel(None), None),
    (OllamaClient(LLMConfig(model="qwen2.5")), "qwen2.5"),
])
def test_model_is_read_from_the_client(llm, expected):
    ctx = ctx_for(llm)
    assert ctx.model == expected
    llm.model = "other"
    assert ctx.model == "other"


@pytest.mark.parametrize("llm, error, message", [
    (WithModel(3), TypeError, "Expected str, got int"),
    (WithModel(type("S", (str,), {})("x")), TypeError, "Expected str, got S"),
    (object(), AttributeError, "'object' object has no attribute 'model'"),
    (None, AttributeError, "'NoneType' object has no attribute 'model'"),
])
def test_model_refuses_what_is_not_a_name(llm, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ctx_for(llm).model


def test_model_has_no_setter():
    ctx = ctx_for(WithModel("a"))
    with pytest.raises(AttributeError):
        ctx.model = "b"


# ---------------------------------------------------------------- through real clients


def test_ollama_session_with_narration_tool_calls_and_thinking(ollama_server, capsys):
    ollama_server.chat_replies += [
        {"role": "assistant", "content": "<think>plan</think>\n  Running a check. ",
         "tool_calls": [{"function": {"name": "echo", "arguments": {"x": "caf\u00e9", "n": 2}}},
                        {"function": {"name": "ghost", "arguments": {}}}]},
        {"role": "assistant", "content": "<think>done</think>\n  Answer  "},
    ]
    tools = Tools("echo", "other")
    llm = OllamaClient(LLMConfig(model="llama3", base_url=ollama_server.url))
    answer = run_agent(ctx_for(llm), "bot", "You help.", "Check it.", tools.table, ["echo"])

    assert answer == "Answer"
    assert tools.calls == [("echo", {"x": "caf\u00e9", "n": 2})]
    assert printed(capsys) == [
        "", "   bot:", "   Running a check.",
        '   echo({"x":"caf\\u00e9","n":2})', "   -> echo ran with [('n', 2), ('x', 'caf\u00e9')]",
        "   ghost({})", "   -> Error: unknown tool 'ghost'",
        "", "   bot response:", "   Answer", ""]

    first, second = ollama_server.bodies("POST", "/api/chat")
    assert first["model"] == "llama3" and first["stream"] is False
    assert first["tools"] == [schema("echo")]
    assert first["messages"] == [{"role": "system", "content": "You help." + SUFFIX},
                                 {"role": "user", "content": "Check it."}]
    turns = second["messages"]
    assert turns[:2] == first["messages"] and len(turns) == 5
    assert turns[2]["role"] == "assistant"
    assert turns[2]["content"] == "<think>plan</think>\n  Running a check. "
    assert [c["function"] for c in turns[2]["tool_calls"]] == [
        {"name": "echo", "arguments": {"x": "caf\u00e9", "n": 2}}, {"name": "ghost", "arguments": {}}]
    assert turns[3] == {"role": "tool", "content": "echo ran with [('n', 2), ('x', 'caf\u00e9')]"}
    assert turns[4] == {"role": "tool", "content": "Error: unknown tool 'ghost'"}


def test_openai_strict_endpoint_two_turn_tool_conversation(openai_server, capsys):
    openai_server.strict = True
    openai_server.chat_replies += [
        openai_message(None, [openai_tool_call("echo", '{"x": "one"}', "call_1"),
                              openai_tool_call("echo", '{"x": "two"}', "call_2")]),
        openai_message("All done."),
    ]
    tools = Tools("echo")
    llm = OpenAIClient(LLMConfig(provider="openai", model="qwen", base_url=openai_server.base_url))
    answer = run_agent(ctx_for(llm), "bot", "S", "U", tools.table, ["echo"])

    assert answer == "All done."
    assert [c[1] for c in tools.calls] == [{"x": "one"}, {"x": "two"}]
    first, second = openai_server.chats()
    assert first["tools"] == [schema("echo")]
    assert [t["role"] for t in second["messages"]] == ["system", "user", "assistant", "tool", "tool"]
    assert [t["content"] for t in second["messages"][3:]] == ["echo ran with [('x', 'one')]",
                                                             "echo ran with [('x', 'two')]"]
    # No narration for an empty content.
    assert printed(capsys) == ['   echo({"x":"one"})', "   -> echo ran with [('x', 'one')]",
                               '   echo({"x":"two"})', "   -> echo ran with [('x', 'two')]",
                               "", "   bot response:", "   All done.", ""]


@pytest.mark.parametrize("kind", ["ollama", "openai"])
def test_a_dead_server_stops_the_run_with_the_client_error(kind, capsys):
    llm = client_without_server(kind)
    with pytest.raises(Exception) as direct:
        llm.chat([{"role": "user", "content": "x"}])
    result = run_agent(ctx_for(llm), "bot", "S", "U", {}, [])
    assert result == f"[!] bot stopped: LLM call failed ({direct.value})."
    assert "\n" in result  # the client's setup hint is kept
    assert capsys.readouterr().out == ""


def test_a_server_error_on_the_third_turn_keeps_the_earlier_effects(ollama_server, capsys):
    call = {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "echo", "arguments": {}}}]}
    ollama_server.chat_replies += [call, call, Reply(500, {"error": "model crashed"})]
    tools = Tools("echo")
    llm = OllamaClient(LLMConfig(model="m", base_url=ollama_server.url))
    result = run_agent(ctx_for(llm), "bot", "S", "U", tools.table, ["echo"])
    assert result == "[!] bot stopped: LLM call failed (Ollama error 500: model crashed)."
    assert len(tools.calls) == 2


# ---------------------------------------------------------------- turns and stop messages


@pytest.mark.parametrize("max_turns, requests, shown", [(0, 0, "0"), (-3, 0, "-3"), (2.9, 2, "2"), (True, 1, "1"),
                                                        (3, 3, "3"), (Decimal("2.9"), 2, "2")])
def test_turn_limit(max_turns, requests, shown, capsys):
    forever = [LLMResponse("", calls(("echo", {"x": str(i)}))) for i in range(5)]
    llm = Scripted(*forever)
    tools = Tools("echo")
    result = run_agent(ctx_for(llm), "bot", "S", "U", tools.table, ["echo"], max_turns)
    assert result == f"[!] bot reached max turns ({shown}) without completing."
    assert len(llm.sent) == requests and len(tools.calls) == requests  # the last turn's tools ran
    if requests == 0:
        assert capsys.readouterr().out == ""


def test_default_turn_limit_is_ten():
    llm = Scripted(*[LLMResponse("", calls(("echo", {}))) for _ in range(11)])
    assert run_agent(ctx_for(llm), "bot", "S", "U", Tools("echo").table, ["echo"]).endswith("(10) without completing.")
    assert len(llm.sent) == 10


def test_one_message_list_grows_and_is_sent_every_turn():
    args = {"x": "a"}
    llm = Scripted(LLMResponse("thinking", calls(("echo", args))), LLMResponse("fine", []))
    tools = Tools("echo")
    run_agent(ctx_for(llm), "bot", "S", "U", tools.table, ["echo", "echo"])
    first, second = llm.sent
    assert first["messages"] is second["messages"]
    assert len(first["snapshot"]) == 2 and len(second["snapshot"]) == 4
    assert first["tools"] is second["tools"]
    assert first["tools"] == [tools.table["echo"]["schema"]] * 2
    assert first["tools"][0] is tools.table["echo"]["schema"]
    assistant = second["messages"][2]
    assert list(assistant) == ["role", "content", "tool_calls"]
    assert assistant["tool_calls"] == [{"function": {"name": "echo", "arguments": {"x": "a"}}}]
    assert assistant["tool_calls"][0]["function"]["arguments"] is args
    assert list(second["messages"][3]) == ["role", "content"]


def test_no_offered_tools_are_sent_as_none():
    llm = Scripted(LLMResponse("ok", []))
    run_agent(ctx_for(llm), "bot", "S", "U", {"echo": {"fn": print, "schema": {}}}, [])
    assert llm.sent[0]["tools"] is None


def test_the_tool_cannot_change_the_recorded_arguments():
    def greedy(**kwargs):
        kwargs["x"] = "changed"
        return "ok"

    args = {"x": "a"}
    llm = Scripted(LLMResponse("", calls(("greedy", args))), LLMResponse("done", []))
    run_agent(ctx_for(llm), "bot", "S", "U", {"greedy": {"fn": greedy, "schema": {}}}, ["greedy"])
    assert args == {"x": "a"}


class Odd:
    """A mapping that is not a dict."""

    def keys(self):
        return ["x"]

    def __getitem__(self, key):
        return "from-odd"


def boom(message):
    def fn(**kwargs):
        raise RuntimeError(message)
    return fn


@pytest.mark.parametrize("entry, arguments, result", [
    ({"fn": lambda: 42, "schema": {}}, {}, 42),
    ({"fn": lambda: None, "schema": {}}, {}, None),
    ({"fn": boom(""), "schema": {}}, {}, "Error executing t: "),
    ({"fn": boom("bad\nthing"), "schema": {}}, {}, "Error executing t: bad\nthing"),
    ({"schema": {}}, {}, "Error executing t: 'fn'"),
    ({"fn": lambda: 1, "schema": {}}, {"x": 1}, "Error executing t: <lambda>() got an unexpected keyword argument 'x'"),
    ({"fn": lambda **k: k["x"], "schema": {}}, Odd(), "from-odd"),
    ({"fn": lambda **k: 1, "schema": {}}, None, "Error executing t: 'NoneType' object is not iterable"),
    ({"fn": lambda **k: 1, "schema": {}}, {1: "a"}, "Error executing t: keywords must be strings"),
])
def test_tool_outcomes_reach_the_model_as_they_are(entry, arguments, result, capsys):
    llm = Scripted(LLMResponse("", [ToolCall("t", arguments)]), LLMResponse("end", []))
    if isinstance(arguments, Odd):
        # No JSON form: the call line cannot be written.
        with pytest.raises(TypeError, match="not JSON serializable"):
            run_agent(ctx_for(llm), "bot", "S", "U", {"t": entry}, ["t"])
        return
    assert run_agent(ctx_for(llm), "bot", "S", "U", {"t": entry}, ["t"]) == "end"
    tool_turn = llm.sent[1]["messages"][3]
    assert tool_turn == {"role": "tool", "content": result}
    assert tool_turn["content"] is result or type(result) is str
    out = capsys.readouterr().out
    assert f"   -> {result}\n" in out


def test_a_mapping_argument_that_is_not_a_dict_is_converted():
    seen = []
    odd = Odd()
    llm = Scripted(LLMResponse("", [ToolCall("t", odd)]), LLMResponse("end", []))
    import torvel_platform.core.agent as agent_module

    class Dumps:
        @staticmethod
        def dumps(value, **kwargs):
            return "{odd}"

    # The call line's JSON comes from the module's json; an Odd mapping has
    # none, so the writer is swapped for this one case.
    original = agent_module.json
    agent_module.json = Dumps
    try:
        run_agent(ctx_for(llm), "bot", "S", "U", {"t": {"fn": lambda **k: seen.append(k) or "ok", "schema": {}}},
                  ["t"])
    finally:
        agent_module.json = original
    assert seen == [{"x": "from-odd"}]


@pytest.mark.parametrize("content, narration", [
    ("<think>a</think>   \n ", None),
    ("plain  ", "plain  "),
    ("x</think> y </think> z", "y </think> z"),
    ("", None),
])
def test_narration(content, narration, capsys):
    llm = Scripted(LLMResponse(content, calls(("t", {}))), LLMResponse("end", []))
    run_agent(ctx_for(llm), "bot", "S", "U", {"t": {"fn": lambda: "r", "schema": {}}}, ["t"])
    lines = printed(capsys)
    if narration is None:
        assert lines[0] == "   t({})"
    else:
        assert lines[:3] == ["", "   bot:", "   " + narration]
    assert llm.sent[1]["messages"][2]["content"] == content


@pytest.mark.parametrize("content, answer", [
    ("reason</think>\n  word  ", "word"),
    ("\n  word  ", "\n  word  "),
    ("a</think>b</think>c", "b</think>c"),
    ("", ""),
])
def test_final_answer(content, answer, capsys):
    llm = Scripted(LLMResponse(content, []))
    assert run_agent(ctx_for(llm), "bot", "S", "U", {}, []) == answer
    assert capsys.readouterr().out == f"\n   bot response:\n   {answer}\n"
    assert len(llm.sent[0]["messages"]) == 2  # the final reply is not recorded


def test_a_final_content_that_is_not_text_raises(capsys):
    llm = Scripted(LLMResponse(None, []))
    with pytest.raises(TypeError, match="not iterable"):
        run_agent(ctx_for(llm), "bot", "S", "U", {}, [])
    assert capsys.readouterr().out == ""
    llm = Scripted(LLMResponse(["a"], []))
    with pytest.raises(TypeError, match=r"^Expected str, got list$"):
        run_agent(ctx_for(llm), "bot", "S", "U", {}, [])
    assert capsys.readouterr().out == "\n   bot response:\n   ['a']\n"


@pytest.mark.parametrize("llm, text", [
    (None, "'NoneType' object has no attribute 'chat'"),
    (Scripted(ValueError("refused")), "refused"),
    (Scripted(LookupError()), ""),
])
def test_failing_chat_becomes_a_stop_message(llm, text):
    assert run_agent(ctx_for(llm), "bot", "S", "U", {}, []) == f"[!] bot stopped: LLM call failed ({text})."


def test_an_interrupt_propagates():
    with pytest.raises(KeyboardInterrupt):
        run_agent(ctx_for(Scripted(KeyboardInterrupt())), "bot", "S", "U", {}, [])


def test_the_client_is_read_afresh_each_turn():
    ctx = ctx_for(None)
    second = Scripted(LLMResponse("done", []))

    def swap(**kwargs):
        ctx.llm = second
        return "swapped"

    ctx.llm = Scripted(LLMResponse("", calls(("swap", {}))))
    assert run_agent(ctx, "bot", "S", "U", {"swap": {"fn": swap, "schema": {}}}, ["swap"]) == "done"


# ---------------------------------------------------------------- offered tools only


def test_a_tool_that_was_not_offered_is_not_run(capsys):
    tools = Tools("echo", "secret")
    llm = Scripted(LLMResponse("", calls(("secret", {"x": "1"}), ("echo", {}))), LLMResponse("ok", []))
    run_agent(ctx_for(llm), "bot", "S", "U", tools.table, ["echo"])
    assert tools.calls == [("echo", {})]
    assert llm.sent[1]["messages"][3]["content"] == "Error: unknown tool 'secret'"
    assert printed(capsys)[:2] == ['   secret({"x":"1"})', "   -> Error: unknown tool 'secret'"]


@pytest.mark.parametrize("emptied", [None, {}])
def test_an_offered_entry_emptied_during_the_run_is_unknown(emptied):
    table = {"t": {"fn": print, "schema": {}}}

    def clear(**kwargs):
        table["t"] = emptied
        return "cleared"

    table["clear"] = {"fn": clear, "schema": {}}
    llm = Scripted(LLMResponse("", calls(("clear", {}), ("t", {}))), LLMResponse("ok", []))
    run_agent(ctx_for(llm), "bot", "S", "U", table, ["clear", "t"])
    assert llm.sent[1]["messages"][4]["content"] == "Error: unknown tool 't'"


# ---------------------------------------------------------------- arguments


class SubDict(dict):
    pass


@pytest.mark.parametrize("args, param, expected, given", [
    (dict(name=None), "name", "str", "NoneType"),
    (dict(system_prompt=b"S"), "system_prompt", "str", "bytes"),
    (dict(user_message=1), "user_message", "str", "int"),
    (dict(tools_registry=SubDict()), "tools_registry", "dict", "SubDict"),
    (dict(tools_registry=None), "tools_registry", "dict", "NoneType"),
    (dict(tool_names=("a",)), "tool_names", "list", "tuple"),
    (dict(max_turns=None), "max_turns", "int", "NoneType"),
    (dict(max_turns="3"), "max_turns", "int", "str"),
])
def test_argument_kinds(args, param, expected, given, capsys):
    llm = Scripted()
    kwargs = dict(ctx=ctx_for(llm), name="bot", system_prompt="S", user_message="U", tools_registry={},
                  tool_names=[])
    kwargs.update(args)
    with pytest.raises(TypeError) as caught:
        run_agent(**kwargs)
    assert str(caught.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {given})"
    assert llm.sent == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("table, names, key", [
    ({}, ["missing"], "missing"),
    ({"t": {"fn": print}}, ["t"], "schema"),
])
def test_a_name_the_table_lacks_fails_before_anything_is_sent(table, names, key, capsys):
    llm = Scripted()
    with pytest.raises(KeyError) as caught:
        run_agent(ctx_for(llm), "bot", "S", "U", table, names)
    assert caught.value.args == (key,)
    assert llm.sent == [] and capsys.readouterr().out == ""


def test_call_forms():
    llm = Scripted(LLMResponse("a", []), LLMResponse("b", []))
    assert run_agent(ctx_for(llm), "bot", "S", "U", {}, [], 1) == "a"
    assert run_agent(ctx=ctx_for(llm), name="bot", system_prompt="S", user_message="U", tools_registry={},
                     tool_names=[], max_turns=1) == "b"
    with pytest.raises(TypeError):
        run_agent(ctx_for(llm), "bot", "S", "U", {})
    with pytest.raises(TypeError):
        run_agent(ctx_for(llm), "bot", "S", "U", {}, [], 1, 2)
