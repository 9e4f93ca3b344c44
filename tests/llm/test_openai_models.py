"""Model listing and the health check of the OpenAI-compatible client."""

from __future__ import annotations

import httpx
import pytest

from support.chat_servers import OpenAIServer, Reply, closed_port, openai_message
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import LLMUnavailableError
from torvel_platform.llm.openai_client import OpenAIClient


def client_for(server, model="qwen2.5-7b", api_key=None, base_url=None) -> OpenAIClient:
    return OpenAIClient(LLMConfig(provider="openai", model=model, api_key=api_key,
                                  base_url=base_url or server.base_url))


def paths(server):
    return [(r.method, r.path) for r in server.requests]


@pytest.mark.parametrize("suffix, prefix, path", [
    ("", "", "/v1/models"),
    ("/v1/", "", "/v1/models"),
    ("/proxy", "/proxy", "/proxy/v1/models"),
    ("/proxy/v1", "/proxy", "/proxy/v1/models"),
])
def test_models_address(chat_servers, suffix, prefix, path):
    server = chat_servers(OpenAIServer, prefix=prefix)
    server.models = ["a"]
    assert client_for(server, base_url=server.url + suffix).list_models() == ["a"]
    assert paths(server) == [("GET", path)]


def test_models_request_headers_and_time_out(openai_server, monkeypatch):
    seen = []

    class Recording(httpx.Client):
        def __init__(self, **kw):
            seen.append(kw)
            super().__init__(**kw)

        def get(self, url, **kw):
            seen.append((url, kw["headers"]))
            return super().get(url, **kw)

    monkeypatch.setattr(httpx, "Client", Recording)
    openai_server.key = "sk-1"
    openai_server.models = ["a"]
    assert client_for(openai_server, api_key="sk-1").list_models() == ["a"]
    assert seen == [{"timeout": 30.0, "follow_redirects": False},
                    (openai_server.url + "/v1/models", {"Authorization": "Bearer sk-1"})]
    assert openai_server.requests[0].headers["authorization"] == "Bearer sk-1"


@pytest.mark.parametrize("body, names", [
    ({"object": "list"}, []),
    ({"data": None}, []),
    ({"data": []}, []),
    ({"data": [{"id": "llama"}, {"id": ""}, {"object": "model"}, {"id": 7}, {"id": None}, {"id": 0}]},
     ["llama", "7"]),
    ({"data": [{"id": "b"}, {"id": "a"}, {"id": "b"}]}, ["b", "a", "b"]),
    ({"data": ["plain", ""]}, ["plain"]),
])
def test_model_ids_in_the_endpoints_order(openai_server, body, names):
    openai_server.models_replies.append(Reply(body=body))
    assert client_for(openai_server).list_models() == names


@pytest.mark.parametrize("body", [[{"id": "a"}], {"data": {"id": "a"}}, "just text"])
def test_unreadable_model_list(openai_server, body):
    openai_server.models_replies.append(Reply(body=body, headers={"Content-Type": "application/json"})
                                        if not isinstance(body, str) else Reply(body='"just text"'))
    client = client_for(openai_server)
    with pytest.raises(LLMUnavailableError, match=f"^the LLM endpoint at {client.host} returned no model list: "):
        client.list_models()


@pytest.mark.parametrize("key, start", [
    (None, "the LLM endpoint at {host} wants a credential (HTTP 401): "),
    ("sk-wrong", "the LLM endpoint at {host} refused the API key (HTTP 401): "),
])
def test_listing_refused_for_the_key(openai_server, key, start):
    openai_server.key = "sk-right"
    client = client_for(openai_server, api_key=key)
    with pytest.raises(LLMUnavailableError) as caught:
        client.list_models()
    text = str(caught.value)
    assert text.startswith(start.format(host=client.host))
    assert text.endswith("Set TORVEL_LLM_API_KEY to the key this endpoint expects.") is (key is None)
    assert isinstance(caught.value.__cause__, httpx.HTTPStatusError)


def test_listing_failures_are_translated():
    client = OpenAIClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{closed_port()}"))
    with pytest.raises(LLMUnavailableError, match="^could not reach the LLM endpoint at "):
        client.list_models()


# ---------------------------------------------------------------- health check


def test_listed_model_passes_with_one_chat_even_when_empty(openai_server):
    openai_server.models = ["other", "qwen2.5-7b"]
    openai_server.chat_replies.append(openai_message(""))
    assert client_for(openai_server).health_check() is None
    assert paths(openai_server) == [("GET", "/v1/models"), ("POST", "/v1/chat/completions")]
    assert openai_server.chats()[0]["messages"] == [{"role": "user", "content": "hi"}]


@pytest.mark.parametrize("model", ["qwen2.5", "Qwen2.5-7B", None])
def test_model_not_served(openai_server, model):
    openai_server.models = ["qwen2.5-7b", "llama-3"]
    client = client_for(openai_server, model=model)
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == (f"model '{model}' is not served by {client.host}\n"
                                 "   Available: qwen2.5-7b, llama-3\n   Set TORVEL_MODEL to one of those.")
    assert caught.value.__cause__ is None
    assert paths(openai_server) == [("GET", "/v1/models")]


def test_endpoint_listing_nothing_skips_the_model_test(openai_server):
    assert client_for(openai_server, model="anything").health_check() is None
    assert len(openai_server.chats()) == 1
    with pytest.raises(LLMUnavailableError, match="^no model is set for the endpoint"):
        client_for(openai_server, model="").health_check()
    assert len(openai_server.chats()) == 1


def test_failed_listing_stops_the_check_before_any_chat(openai_server):
    openai_server.models_replies.append(Reply(500, "down"))
    client = client_for(openai_server)
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == f"the LLM endpoint at {client.host} answered HTTP 500: down"
    assert openai_server.chats() == []


def test_failed_chat_is_reported_as_chat_reports_it(openai_server):
    openai_server.models = ["qwen2.5-7b"]
    openai_server.chat_replies.append(Reply(body={"choices": []}))
    client = client_for(openai_server)
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == f"the LLM endpoint at {client.host} returned no choices[0].message: {{'choices': []}}"
