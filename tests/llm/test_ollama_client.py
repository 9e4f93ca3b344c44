"""The Ollama chat client against a loopback server speaking the Ollama API."""

from __future__ import annotations

import copy

import httpx
import ollama
import pytest

from support.chat_servers import OllamaServer, Reply, closed_port, ollama_error
from torvel_platform.llm import ollama_client
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import LLMResponse, LLMUnavailableError, OllamaClient, ToolCall

DOWNLOAD = ollama_client.OLLAMA_DOWNLOAD_URL
TOOL = {"type": "function", "function": {"name": "simulate", "description": "Run a solver",
                                         "parameters": {"type": "object", "properties": {}}}}


def client_for(server: OllamaServer, model="llama3") -> OllamaClient:
    return OllamaClient(LLMConfig(model=model, base_url=server.url))


# ---------------------------------------------------------------- construction


def test_construction_keeps_the_configuration_and_sends_nothing(ollama_server):
    client = OllamaClient(config=LLMConfig(model="llama3:8b", base_url=ollama_server.url + "/"))
    assert (client.model, client.base_url) == ("llama3:8b", ollama_server.url + "/")
    assert isinstance(client._client, ollama.Client)
    assert client._keep_alive == "0"
    assert ollama_server.requests == []
    assert OllamaClient.__doc__ == "LLM client for Ollama backends (local or remote)."


def test_each_client_builds_one_library_client_with_a_long_time_out(monkeypatch):
    built = []
    real = ollama.Client

    def recording(*args, **kw):
        built.append((args, kw))
        return real(*args, **kw)

    monkeypatch.setattr(ollama, "Client", recording)
    client = OllamaClient(LLMConfig(model="m", base_url="http://127.0.0.1:11434"))
    [(args, kw)] = built
    assert args == ()
    assert (kw["host"], kw["timeout"], kw["follow_redirects"]) == ("http://127.0.0.1:11434", 600, False)
    transport = client._client._client
    assert transport.timeout == httpx.Timeout(600)
    assert transport.follow_redirects is False


def test_construction_reads_the_model_before_the_address():
    reads = []

    class Config:
        def __getattr__(self, name):
            reads.append(name)
            return {"model": "m", "base_url": "http://127.0.0.1:11434", "api_key": "unused"}[name]

    OllamaClient(Config())
    assert reads == ["model", "base_url"]  # the key is never read


@pytest.mark.parametrize("base_url, host", [
    ("http://127.0.0.1:11434", "127.0.0.1:11434"),
    ("https://gpu.example:443/", "gpu.example:443/"),
    ("localhost:11434", "localhost:11434"),
    ("http://https://x:1/api", "x:1/api"),
])
def test_host_drops_every_scheme_occurrence(base_url, host):
    assert OllamaClient(LLMConfig(model="m", base_url=base_url)).host == host


@pytest.mark.parametrize("value, sent", [(None, "0"), ("5m", "5m"), ("", "")])
def test_keep_alive_is_read_once_at_construction(ollama_server, monkeypatch, value, sent):
    if value is not None:
        monkeypatch.setenv("TORVEL_OLLAMA_KEEP_ALIVE", value)
    client = client_for(ollama_server)
    monkeypatch.setenv("TORVEL_OLLAMA_KEEP_ALIVE", "30m")
    client.chat([{"role": "user", "content": "hi"}])
    client.generate("hi")
    assert client._keep_alive == sent
    assert ollama_server.bodies("POST", "/api/chat")[0]["keep_alive"] == sent
    assert ollama_server.bodies("POST", "/api/generate")[0]["keep_alive"] == sent


# ---------------------------------------------------------------- chat


@pytest.mark.parametrize("tools, sent_names", [("omitted", []), (None, []), ([], []), ([TOOL], ["simulate"])])
def test_chat_offers_tools_only_when_there_are_some(ollama_server, tools, sent_names):
    client = client_for(ollama_server)
    messages = [{"role": "user", "content": "hi"}]
    reply = client.chat(messages) if tools == "omitted" else client.chat(messages=messages, tools=tools)
    assert reply == LLMResponse("ok", [])
    body = ollama_server.bodies("POST", "/api/chat")[0]
    assert body["model"] == "llama3" and body["stream"] is False
    assert body["messages"] == [{"role": "user", "content": "hi"}]
    # With no tools the library writes an empty list.
    assert [t["function"]["name"] for t in body["tools"]] == sent_names
    assert "options" not in body


def test_chat_sends_agent_turns_unchanged_and_reads_tool_calls(ollama_server):
    ollama_server.chat_replies.append({"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": "simulate", "arguments": {"domain": "aero", "speed": 30}}},
        {"function": {"name": "assess", "arguments": {}}},
    ]})
    client = client_for(ollama_server)
    messages = [
        {"role": "user", "content": "run it"},
        {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "simulate",
                                                                          "arguments": {"domain": "aero"}}}]},
        {"role": "tool", "content": "cd=0.28"},
    ]
    before = copy.deepcopy(messages)
    reply = client.chat(messages, [TOOL])
    assert messages == before
    assert reply.content == ""
    assert reply.tool_calls == [ToolCall("simulate", {"domain": "aero", "speed": 30}), ToolCall("assess", {})]
    assert type(reply.tool_calls[0].arguments) is dict
    sent = ollama_server.bodies("POST", "/api/chat")[0]["messages"]
    assert sent[1]["tool_calls"] == [{"function": {"name": "simulate", "arguments": {"domain": "aero"}}}]
    assert "tool_call_id" not in sent[2]


@pytest.mark.parametrize("content", [None, ""])
def test_chat_without_text_or_tool_calls_gives_empty_reply(ollama_server, content):
    ollama_server.chat_replies.append({"role": "assistant", "content": content})
    reply = client_for(ollama_server).chat([{"role": "user", "content": "hi"}])
    assert reply == LLMResponse("", []) and reply.content == "" and reply.tool_calls == []


@pytest.mark.parametrize("reply, message", [
    (ollama_error(404, "model 'llama3' not found"), "Ollama error 404: model 'llama3' not found"),
    (ollama_error(500, "llama runner process has terminated"),
     "Ollama error 500: llama runner process has terminated"),
])
def test_chat_error_answers_carry_the_servers_text(ollama_server, reply, message):
    ollama_server.chat_replies.append(reply)
    with pytest.raises(LLMUnavailableError) as caught:
        client_for(ollama_server).chat([{"role": "user", "content": "hi"}])
    assert str(caught.value) == message
    assert isinstance(caught.value.__cause__, ollama.ResponseError)


def test_refused_connection_is_unreachable():
    client = OllamaClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{closed_port()}"))
    with pytest.raises(LLMUnavailableError) as caught:
        client.chat([{"role": "user", "content": "hi"}])
    assert str(caught.value) == (f"Could not reach Ollama at {client.host}\n"
                                 f"   Make sure Ollama is running: {DOWNLOAD}")
    assert isinstance(caught.value.__cause__, ConnectionError)
    with pytest.raises(LLMUnavailableError, match="^Could not reach Ollama"):
        client.generate("hi")


def test_read_time_out_is_a_time_out_not_unreachable(ollama_server):
    ollama_server.chat_replies.append(Reply(body={}, delay=5))
    ollama_server.generate_replies.append(Reply(body={}, delay=5))
    client = client_for(ollama_server)
    client._client = ollama.Client(host=ollama_server.url, timeout=0.2)
    for call in (lambda: client.chat([{"role": "user", "content": "hi"}]), lambda: client.generate("hi")):
        with pytest.raises(LLMUnavailableError) as caught:
            call()
        assert str(caught.value) == (f"Ollama request timed out at {client.host}\n   The model may still be "
                                     "loading, or the host is busy. Wait a moment and retry.")
        assert isinstance(caught.value.__cause__, httpx.ReadTimeout)


def test_other_failures_pass_unchanged(ollama_server):
    # A reply of the wrong shape is not an endpoint failure.
    ollama_server.chat_replies.append(Reply(body={"done": True}))
    with pytest.raises(Exception) as caught:
        client_for(ollama_server).chat([{"role": "user", "content": "hi"}])
    assert not isinstance(caught.value, LLMUnavailableError)


# ---------------------------------------------------------------- generate and list_models


@pytest.mark.parametrize("options, sent", [("omitted", {}), (None, {}), ({}, {}),
                                           ({"num_predict": 1}, {"num_predict": 1})])
def test_generate_sends_options_or_an_empty_mapping(ollama_server, options, sent):
    ollama_server.generate_replies.append({"response": "hello", "done": False})
    client = client_for(ollama_server)
    reply = client.generate("hi") if options == "omitted" else client.generate(prompt="hi", options=options)
    body = ollama_server.bodies("POST", "/api/generate")[0]
    assert (body["model"], body["prompt"], body["options"]) == ("llama3", "hi", sent)
    assert type(reply) is dict
    assert (reply["response"], reply["done"], reply["model"]) == ("hello", False, "llama3")
    assert "context" in reply  # every field of the library's reply


def test_generate_error_answer(ollama_server):
    ollama_server.generate_replies.append(ollama_error(404, "model 'llama3' not found, try pulling it first"))
    with pytest.raises(LLMUnavailableError, match="^Ollama error 404: model 'llama3' not found, try"):
        client_for(ollama_server).generate("hi")


def test_list_models_keeps_the_servers_order_and_drops_empty_names(ollama_server):
    ollama_server.models = ["qwen2:7b", "", "llama3:latest"]
    assert client_for(ollama_server).list_models() == ["qwen2:7b", "llama3:latest"]


def test_list_models_lets_failures_through(ollama_server):
    client = OllamaClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{closed_port()}"))
    with pytest.raises(ConnectionError):
        client.list_models()
    ollama_server.tags_replies.append(ollama_error(500, "boom"))
    with pytest.raises(ollama.ResponseError):
        client_for(ollama_server).list_models()


# ---------------------------------------------------------------- _unavailable_from


def _request():
    return httpx.Request("POST", "http://h/api/chat")


@pytest.mark.parametrize("error, message", [
    (httpx.ReadTimeout("slow", request=_request()),
     "Ollama request timed out at h:1\n   The model may still be loading, or the host is busy. "
     "Wait a moment and retry."),
    (httpx.ConnectTimeout("slow"), "Ollama request timed out at h:1\n   The model may still be loading, "
                                   "or the host is busy. Wait a moment and retry."),
    (httpx.ConnectError("refused"), f"Could not reach Ollama at h:1\n   Make sure Ollama is running: {DOWNLOAD}"),
    (httpx.RemoteProtocolError("eof"), f"Could not reach Ollama at h:1\n   Make sure Ollama is running: {DOWNLOAD}"),
    (ConnectionRefusedError("no"), f"Could not reach Ollama at h:1\n   Make sure Ollama is running: {DOWNLOAD}"),
    (ollama.ResponseError("model not found", 404), "Ollama error 404: model not found"),
    (ollama.ResponseError("", 500), "Ollama error 500:  (status code: 500)"),
    (ollama.RequestError("must provide a model"), "Ollama request failed at h:1: must provide a model"),
    (ValueError("bad value"), "LLM request failed: bad value"),
])
def test_unavailable_from_table(error, message):
    result = ollama_client._unavailable_from(error, "h:1")
    assert type(result) is LLMUnavailableError
    assert str(result) == message
    assert result.__cause__ is None


class _Text(str):
    pass


@pytest.mark.parametrize("call, text, noted", [
    (lambda: ollama_client._unavailable_from("boom", "h"),
     "Argument 'e' has incorrect type (expected Exception, got str)", False),
    (lambda: ollama_client._unavailable_from(ValueError(), 1),
     "Argument 'host' has incorrect type (expected str, got int)", False),
    (lambda: ollama_client._unavailable_from(ValueError(), _Text("h")),
     "Argument 'host' has incorrect type (expected str, got _Text)", True),
])
def test_unavailable_from_argument_types(call, text, noted):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text
    assert bool(getattr(caught.value, "__notes__", None)) is noted


class _List(list):
    pass


class _Dict(dict):
    pass


@pytest.mark.parametrize("call, text", [
    (lambda c: c.chat("hi"), "Argument 'messages' has incorrect type (expected list, got str)"),
    (lambda c: c.chat(None), "Argument 'messages' has incorrect type (expected list, got NoneType)"),
    (lambda c: c.chat(_List()), "Argument 'messages' has incorrect type (expected list, got _List)"),
    (lambda c: c.chat([], tools=({},)), "Argument 'tools' has incorrect type (expected list, got tuple)"),
    (lambda c: c.generate(1), "Argument 'prompt' has incorrect type (expected str, got int)"),
    (lambda c: c.generate("hi", []), "Argument 'options' has incorrect type (expected dict, got list)"),
    (lambda c: c.generate("hi", _Dict()), "Argument 'options' has incorrect type (expected dict, got _Dict)"),
])
def test_argument_types_are_refused_before_any_request(ollama_server, call, text):
    with pytest.raises(TypeError) as caught:
        call(client_for(ollama_server))
    assert str(caught.value) == text
    assert ollama_server.requests == []
