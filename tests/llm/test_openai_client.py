"""The OpenAI-compatible chat client against a loopback chat-completions server."""

from __future__ import annotations

import copy
import json

import httpx
import pytest

from support.chat_servers import Reply, closed_port, openai_message, openai_tool_call
from torvel_platform.llm import openai_client
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import LLMResponse, LLMUnavailableError, ToolCall
from torvel_platform.llm.openai_client import OpenAIClient

HI = [{"role": "user", "content": "hi"}]
TOOL = {"type": "function", "function": {"name": "simulate", "parameters": {"type": "object", "properties": {}}}}


def client_for(server, model="qwen2.5-7b", api_key=None, base_url=None) -> OpenAIClient:
    return OpenAIClient(LLMConfig(provider="openai", model=model, api_key=api_key,
                                  base_url=base_url or server.base_url))


# ---------------------------------------------------------------- construction and request parts


def test_construction_reads_the_configuration_and_sends_nothing(openai_server):
    client = OpenAIClient(config=LLMConfig(model="m", base_url=openai_server.url + "/v1///", api_key="sk"))
    assert client.__dict__ == {"model": "m", "base_url": openai_server.url + "/v1", "api_key": "sk"}
    assert openai_server.requests == []
    assert OpenAIClient.__bases__ == (object,)
    assert OpenAIClient.__doc__ == "LLM client for any OpenAI-compatible endpoint (local or remote)."


@pytest.mark.parametrize("base_url, host, endpoint", [
    ("http://h:8000/v1/", "h:8000/v1", "http://h:8000/v1/chat/completions"),
    ("http://h:8000", "h:8000", "http://h:8000/v1/chat/completions"),
    ("https://api.example/v1", "api.example/v1", "https://api.example/v1/chat/completions"),
    ("http://h:8000/V1", "h:8000/V1", "http://h:8000/V1/v1/chat/completions"),
    ("http://h:8000/v1beta", "h:8000/v1beta", "http://h:8000/v1beta/v1/chat/completions"),
    ("http://h:8000/proxy///", "h:8000/proxy", "http://h:8000/proxy/v1/chat/completions"),
    ("localhost:8080", "localhost:8080", "localhost:8080/v1/chat/completions"),
])
def test_host_and_chat_address(base_url, host, endpoint):
    client = OpenAIClient(LLMConfig(model="m", base_url=base_url))
    assert (client.host, client._endpoint()) == (host, endpoint)


@pytest.mark.parametrize("key, headers", [(None, {}), ("", {}), ("sk-1", {"Authorization": "Bearer sk-1"})])
def test_bearer_header_only_with_a_key(openai_server, key, headers):
    client = client_for(openai_server, api_key=key)
    assert client._headers() == headers
    client.chat(HI)
    sent = openai_server.requests[0].headers
    assert sent.get("authorization") == headers.get("Authorization")


# ---------------------------------------------------------------- chat


@pytest.mark.parametrize("tools, keys", [("omitted", ["model", "messages"]), (None, ["model", "messages"]),
                                         ([], ["model", "messages"]), ([TOOL], ["model", "messages", "tools"])])
def test_body_holds_model_messages_and_tools_in_order(openai_server, tools, keys):
    client = client_for(openai_server)
    reply = client.chat(HI) if tools == "omitted" else client.chat(messages=HI, tools=tools)
    assert reply == LLMResponse("ok", [])
    [body] = openai_server.chats()
    assert list(body) == keys
    assert body["model"] == "qwen2.5-7b" and body["messages"] == HI
    if "tools" in body:
        assert body["tools"] == [TOOL]
    assert openai_server.requests[0].headers["content-type"] == "application/json"


def test_path_prefix_is_kept_in_front_of_the_version(chat_servers):
    from support.chat_servers import OpenAIServer

    server = chat_servers(OpenAIServer, prefix="/proxy")
    for base in (server.url + "/proxy", server.url + "/proxy/v1/"):
        assert client_for(server, base_url=base).chat(HI).content == "ok"
    assert [r.path for r in server.requests] == ["/proxy/v1/chat/completions"] * 2


def test_null_content_with_two_tool_calls(openai_server):
    openai_server.chat_replies.append(openai_message(None, [
        openai_tool_call("simulate", '{"domain": "aero", "speed": 30}', "call_1"),
        openai_tool_call("assess", "{}", "call_2"),
    ]))
    reply = client_for(openai_server).chat(HI, [TOOL])
    assert reply == LLMResponse("", [ToolCall("simulate", {"domain": "aero", "speed": 30}), ToolCall("assess", {})])


@pytest.mark.parametrize("function, expected", [
    ({"name": "f", "arguments": '{"a": 1}'}, ToolCall("f", {"a": 1})),
    ({"name": "f", "arguments": {"a": [1, 2]}}, ToolCall("f", {"a": [1, 2]})),
    ({"name": "f", "arguments": ""}, ToolCall("f", {})),
    ({"name": "f", "arguments": '{"a": 1'}, ToolCall("f", {})),
    ({"name": "f", "arguments": None}, ToolCall("f", {})),
    ({"name": "f"}, ToolCall("f", {})),
    ({"name": "f", "arguments": "[1, 2]"}, ToolCall("f", [1, 2])),
    ({"name": "f", "arguments": 5}, ToolCall("f", {})),
    ({"name": "f", "arguments": True}, ToolCall("f", {})),
    ({"name": "f", "arguments": [["a", 1]]}, ToolCall("f", {"a": 1})),
    ({"name": "f", "arguments": [1, 2]}, ToolCall("f", {})),
    ({"name": 42, "arguments": {}}, ToolCall("42", {})),
    ({"arguments": {}}, ToolCall("", {})),
    (None, ToolCall("", {})),
])
def test_tool_call_arguments_and_names(openai_server, function, expected):
    entry = {"id": "c", "type": "function"}
    if function is not None:
        entry["function"] = function
    openai_server.chat_replies.append(openai_message("", [entry]))
    [call] = client_for(openai_server).chat(HI).tool_calls
    assert call == expected
    assert type(call.name) is str


def test_null_tool_call_entry_is_kept(openai_server):
    openai_server.chat_replies.append(openai_message("text", [None, openai_tool_call("f", "{}")]))
    reply = client_for(openai_server).chat(HI)
    assert reply == LLMResponse("text", [ToolCall("", {}), ToolCall("f", {})])


def test_content_parts_become_text(openai_server):
    parts = [{"type": "text", "text": "hello"}]
    openai_server.chat_replies.append(openai_message(parts))
    assert client_for(openai_server).chat(HI).content == str(parts)


@pytest.mark.parametrize("body", [
    {"choices": []},
    {"choices": None},
    {"object": "chat.completion"},
    [1, 2],
    {"choices": [{"index": 0}]},
    {"choices": [{"message": None}]},
    {"choices": [{"message": "text"}]},
    {"choices": [{"message": {"content": "x", "tool_calls": "f"}}]},
])
def test_reply_without_a_usable_message(openai_server, body):
    openai_server.chat_replies.append(Reply(body=body))
    client = client_for(openai_server)
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat(HI)
    assert str(caught.value) == f"the LLM endpoint at {client.host} returned no choices[0].message: {str(body)}"


def test_long_reply_is_cut_in_the_message(openai_server):
    body = {"choices": [], "note": "é" * 400}
    openai_server.chat_replies.append(Reply(body=body))
    with pytest.raises(LLMUnavailableError) as caught:
        client_for(openai_server).chat(HI)
    assert str(caught.value).endswith(": " + str(body)[:200])
    assert isinstance(caught.value.__cause__, IndexError)


def test_no_model_sends_nothing(openai_server):
    for model in ("", None):
        client = client_for(openai_server, model=model)
        with pytest.raises(LLMUnavailableError) as caught:
            client.chat(HI)
        assert str(caught.value) == (
            f"no model is set for the endpoint at {client.host}\n   Its model names are its own, so there is "
            "nothing to default to. Set one:\n   TORVEL_MODEL=<a model this endpoint serves>")
        assert caught.value.__cause__ is None
    assert openai_server.requests == []


ERROR_BODY = "x" * 150 + "y" * 150


@pytest.mark.parametrize("status, key, message", [
    (401, "sk-bad", "the LLM endpoint at {host} refused the API key (HTTP 401): {detail}"),
    (403, "sk-bad", "the LLM endpoint at {host} refused the API key (HTTP 403): {detail}"),
    (401, None, "the LLM endpoint at {host} wants a credential (HTTP 401): {detail}\n"
                "   Set TORVEL_LLM_API_KEY to the key this endpoint expects."),
    (403, "", "the LLM endpoint at {host} wants a credential (HTTP 403): {detail}\n"
              "   Set TORVEL_LLM_API_KEY to the key this endpoint expects."),
    (404, None, "the LLM endpoint at {host} answered HTTP 404: {detail}"),
    (500, "sk", "the LLM endpoint at {host} answered HTTP 500: {detail}"),
    (302, None, "the LLM endpoint at {host} answered HTTP 302: {detail}"),
])
def test_error_statuses(openai_server, status, key, message):
    openai_server.chat_replies.append(Reply(status, ERROR_BODY, headers={"Location": "/elsewhere"}))
    client = client_for(openai_server, api_key=key)
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat(HI)
    assert str(caught.value) == message.format(host=client.host, detail=ERROR_BODY[:200])
    assert isinstance(caught.value.__cause__, httpx.HTTPStatusError)
    assert len(openai_server.requests) == 1  # the redirect is not followed


def test_key_checked_by_the_server(openai_server):
    openai_server.key = "sk-right"
    assert client_for(openai_server, api_key="sk-right").chat(HI).content == "ok"
    with pytest.raises(LLMUnavailableError, match=r"wants a credential \(HTTP 401\): .*Incorrect API key"):
        client_for(openai_server).chat(HI)


def test_body_that_is_not_json(openai_server):
    openai_server.chat_replies.append(Reply(body="<html>gateway</html>"))
    client = client_for(openai_server)
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat(HI)
    assert str(caught.value) == f"LLM request failed at {client.host}: Expecting value: line 1 column 1 (char 0)"
    assert isinstance(caught.value.__cause__, ValueError)


def test_refused_connection():
    client = OpenAIClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{closed_port()}/v1"))
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat(HI)
    assert str(caught.value) == (
        f"could not reach the LLM endpoint at {client.host}\n   Check the server is running and this machine "
        "can reach it, or set\n   TORVEL_LLM_URL to the right address.")
    assert isinstance(caught.value.__cause__, httpx.ConnectError)


def test_chat_request_goes_through_an_httpx_client_of_its_own(openai_server, monkeypatch):
    seen = []

    class Recording(httpx.Client):
        def __init__(self, **kw):
            seen.append(("client", kw))
            super().__init__(**kw)

        def post(self, url, **kw):
            seen.append(("post", url, sorted(kw), kw["headers"]))
            return super().post(url, **kw)

        def close(self):
            seen.append("closed")
            super().close()

    monkeypatch.setattr(httpx, "Client", Recording)
    client = client_for(openai_server, api_key="sk")
    client.chat(HI)
    client.chat(HI)
    one = [("client", {"timeout": 600.0, "follow_redirects": False}),
           ("post", openai_server.url + "/v1/chat/completions", ["extensions", "headers", "json"],
            {"Authorization": "Bearer sk"}),
           "closed"]
    assert seen == one + one


def test_time_out_is_read_from_the_module_at_each_call(openai_server, monkeypatch):
    openai_server.chat_replies.append(Reply(body={}, delay=5))
    monkeypatch.setattr(openai_client, "_REQUEST_TIMEOUT_S", 0.2)
    client = client_for(openai_server)
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat(HI)
    assert str(caught.value) == f"the LLM endpoint at {client.host} did not answer in time"
    assert isinstance(caught.value.__cause__, httpx.TimeoutException)


@pytest.mark.parametrize("timeout", [httpx.Timeout(30.0), httpx.Timeout(5.0, read=30.0), (5.0, 30.0, 5.0, 5.0)])
def test_time_out_may_be_what_httpx_takes_for_one(openai_server, monkeypatch, timeout):
    monkeypatch.setattr(openai_client, "_REQUEST_TIMEOUT_S", timeout)
    assert client_for(openai_server).chat(HI).content == "ok"


@pytest.mark.parametrize("timeout", ["soon", [1.0], -1.0])
def test_time_out_that_httpx_refuses_fails_the_request(openai_server, monkeypatch, timeout):
    monkeypatch.setattr(openai_client, "_REQUEST_TIMEOUT_S", timeout)
    client = client_for(openai_server)
    with pytest.raises(LLMUnavailableError, match=f"^LLM request failed at {client.host}: ") as caught:
        client.chat(HI)
    assert caught.value.__cause__ is not None
    assert openai_server.requests == []


def test_generate_sends_the_prompt_as_one_user_turn(openai_server):
    openai_server.chat_replies.append(openai_message("hello"))
    reply = client_for(openai_server).generate("hi", {"num_predict": 1, "temperature": 0})
    assert reply == {"response": "hello", "done": True}
    [body] = openai_server.chats()
    assert body == {"model": "qwen2.5-7b", "messages": [{"role": "user", "content": "hi"}]}


def test_generate_reports_what_chat_reports(openai_server):
    with pytest.raises(LLMUnavailableError, match="^no model is set"):
        client_for(openai_server, model="").generate("hi")


# ---------------------------------------------------------------- _unavailable


def _status_error(status, text="body"):
    request = httpx.Request("POST", "http://h/v1/chat/completions")
    return httpx.HTTPStatusError("bad", request=request, response=httpx.Response(status, text=text, request=request))


@pytest.mark.parametrize("error, key, message", [
    (httpx.ConnectError("refused"), None, "could not reach the LLM endpoint at h:1/v1\n   Check the server is "
                                          "running and this machine can reach it, or set\n   TORVEL_LLM_URL to "
                                          "the right address."),
    (httpx.ConnectTimeout("slow"), None, "the LLM endpoint at h:1/v1 did not answer in time"),
    (httpx.ReadTimeout("slow"), "sk", "the LLM endpoint at h:1/v1 did not answer in time"),
    (_status_error(401, "é" * 250), "sk", "the LLM endpoint at h:1/v1 refused the API key (HTTP 401): " + "é" * 200),
    (_status_error(418), None, "the LLM endpoint at h:1/v1 answered HTTP 418: body"),
    (json.JSONDecodeError("Expecting value", "x", 0), None,
     "LLM request failed at h:1/v1: Expecting value: line 1 column 1 (char 0)"),
    (httpx.UnsupportedProtocol("Request URL has an unsupported protocol 'ftp://'."), None,
     "LLM request failed at h:1/v1: Request URL has an unsupported protocol 'ftp://'."),
])
def test_unavailable_table(error, key, message):
    client = OpenAIClient(LLMConfig(model="m", base_url="https://h:1/v1", api_key=key))
    result = client._unavailable(error)
    assert type(result) is LLMUnavailableError and str(result) == message


class _List(list):
    pass


@pytest.mark.parametrize("call, text", [
    (lambda c: c.chat({"role": "user"}), "Argument 'messages' has incorrect type (expected list, got dict)"),
    (lambda c: c.chat(_List(HI)), "Argument 'messages' has incorrect type (expected list, got _List)"),
    (lambda c: c.chat(HI, "tools"), "Argument 'tools' has incorrect type (expected list, got str)"),
    (lambda c: c.generate(None), "Argument 'prompt' has incorrect type (expected str, got NoneType)"),
    (lambda c: c.generate("hi", options=[]), "Argument 'options' has incorrect type (expected dict, got list)"),
    (lambda c: c._unavailable("boom"), "Argument 'exc' has incorrect type (expected Exception, got str)"),
])
def test_argument_types_are_refused_before_any_request(openai_server, call, text):
    with pytest.raises(TypeError) as caught:
        call(client_for(openai_server))
    assert str(caught.value) == text
    assert openai_server.requests == []


# ---------------------------------------------------------------- tool-call turns in the endpoint's form


def agent_turns(reply, results):
    """The assistant turn and tool turns that the agent loop appends."""
    turns = [{"role": "assistant", "content": reply.content,
              "tool_calls": [{"function": {"name": c.name, "arguments": c.arguments}} for c in reply.tool_calls]}]
    turns += [{"role": "tool", "content": text} for text in results]
    return turns


def test_fixture_refuses_agent_turns_as_a_hosted_endpoint_does(openai_server):
    openai_server.strict = True
    raw = HI + [{"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "f", "arguments": {}}}]},
                {"role": "tool", "content": "done"}]
    response = httpx.post(openai_server.url + "/v1/chat/completions", json={"model": "m", "messages": raw})
    assert response.status_code == 400


def test_two_turn_exchange_with_a_strict_endpoint(openai_server):
    openai_server.strict = True
    openai_server.chat_replies += [
        openai_message(None, [openai_tool_call("simulate", '{"domain": "aero"}', "srv_1"),
                              openai_tool_call("assess", '{"kpi": "cd"}', "srv_2")]),
        openai_message("The drag coefficient is 0.28."),
    ]
    client = client_for(openai_server)
    messages = [{"role": "system", "content": "You are an engineer."}, {"role": "user", "content": "Check cd."}]
    first = client.chat(messages=messages, tools=[TOOL])
    messages += agent_turns(first, ["cd=0.28", "within target"])
    before = copy.deepcopy(messages)

    second = client.chat(messages=messages, tools=[TOOL])

    assert second == LLMResponse("The drag coefficient is 0.28.", [])
    assert messages == before  # the caller's turns are not changed
    sent = openai_server.chats()[1]["messages"]
    assert sent[:2] == messages[:2]
    calls = sent[2]["tool_calls"]
    assert [c["type"] for c in calls] == ["function", "function"]
    assert [c["function"] for c in calls] == [{"name": "simulate", "arguments": '{"domain": "aero"}'},
                                              {"name": "assess", "arguments": '{"kpi": "cd"}'}]
    ids = [c["id"] for c in calls]
    assert len(set(ids)) == 2 and all(isinstance(i, str) and i for i in ids)
    assert [t["tool_call_id"] for t in sent[3:]] == ids
    assert [t["content"] for t in sent[3:]] == ["cd=0.28", "within target"]


def test_ids_are_unique_across_the_request_and_given_ones_are_kept(openai_server):
    openai_server.strict = True
    given = {"role": "assistant", "content": None,
             "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]}
    messages = HI + [given, {"role": "tool", "tool_call_id": "call_1", "content": "a"},
                     {"role": "assistant", "content": "", "tool_calls": [
                         {"function": {"name": "g", "arguments": {"x": 1}}},
                         {"function": {"name": "h", "arguments": None}}]},
                     {"role": "tool", "content": "b"}, {"role": "tool", "content": "c"},
                     {"role": "user", "content": "and now?"}]
    assert client_for(openai_server).chat(messages).content == "ok"
    sent = openai_server.chats()[0]["messages"]
    assert sent[1] == given and sent[2] == messages[2]
    ids = ["call_1"] + [c["id"] for c in sent[3]["tool_calls"]]
    assert len(set(ids)) == 3
    assert [c["function"]["arguments"] for c in sent[3]["tool_calls"]] == ['{"x": 1}', "{}"]
    assert [t["tool_call_id"] for t in sent[4:6]] == ids[1:]
    assert sent[6] == {"role": "user", "content": "and now?"}
