"""The configured chat client, built only behind consent."""

from __future__ import annotations

import pytest

from torvel_platform import llm
from torvel_platform.llm import egress
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import LLMUnavailableError, OllamaClient
from torvel_platform.llm.openai_client import OpenAIClient

ASK = [{"role": "user", "content": "hello"}]


@pytest.fixture
def remote(monkeypatch):
    """The loopback servers count as remote endpoints."""
    monkeypatch.setattr(egress, "is_local_endpoint", lambda base_url: False)


@pytest.fixture
def answers(monkeypatch):
    """The person's answers at the consent question, one per question asked."""
    asked = []

    def install(*replies):
        queue = list(replies)

        def fake_prompt(question):
            asked.append(question)
            return queue.pop(0)

        monkeypatch.setattr(egress, "_prompt", fake_prompt)
        return asked

    return install


def openai_config(server, provider="openai"):
    return LLMConfig(provider=provider, model="m1", base_url=server.url, api_key=None)


# ---------------------------------------------------------------- consent before a client is built


def test_remote_endpoint_without_consent_is_refused(openai_server, remote, answers, capsys, monkeypatch):
    asked = answers("y")
    with pytest.raises(LLMUnavailableError) as err:
        llm.get_client("certify", interactive=False, config=openai_config(openai_server))
    assert str(err.value) == (
        "This sends the regulation document and the release's facts to 127.0.0.1 (a remote LLM endpoint).\n"
        "  To allow it: set TORVEL_LLM_EGRESS=allow, or run interactively and confirm.")
    assert err.value.__cause__ is None
    monkeypatch.setenv("TORVEL_LLM_EGRESS", "deny")
    with pytest.raises(LLMUnavailableError, match="TORVEL_LLM_EGRESS='deny'; refusing to send to 127.0.0.1"):
        llm.get_client("ask", interactive=True, config=openai_config(openai_server))
    assert asked == []
    assert openai_server.requests == []
    assert capsys.readouterr().out == ""


def test_remote_endpoint_refused_at_the_terminal(openai_server, remote, answers, capsys):
    asked = answers("n")
    with pytest.raises(LLMUnavailableError) as err:
        llm.get_client("ask", interactive=True, config=openai_config(openai_server))
    assert str(err.value) == "not sent (you did not confirm)"
    assert asked == ["Send it to 127.0.0.1? [y/N] "]
    assert "ask would send your product's design data and run history to 127.0.0.1" in capsys.readouterr().out
    assert openai_server.requests == []


def test_consent_at_the_terminal_is_asked_at_each_call(openai_server, remote, answers):
    asked = answers("y", "yes", "")
    client = llm.get_client(interactive=True, config=openai_config(openai_server))
    assert isinstance(client, OpenAIClient)
    assert client.chat(ASK).content == "ok"
    llm.get_client(interactive=True, config=openai_config(openai_server))
    with pytest.raises(LLMUnavailableError, match="you did not confirm"):
        llm.get_client(interactive=True, config=openai_config(openai_server))
    assert len(asked) == 3
    assert len(openai_server.chats()) == 1


@pytest.mark.parametrize("provider", ["openai", "vllm", "llamacpp"])
def test_consent_from_the_environment_lets_the_chat_through(provider, openai_server, remote, answers,
                                                            monkeypatch):
    asked = answers()
    monkeypatch.setenv("TORVEL_LLM_EGRESS", " Allow ")
    monkeypatch.setenv("TORVEL_LLM_PROVIDER", provider)
    monkeypatch.setenv("TORVEL_LLM_URL", openai_server.url)
    monkeypatch.setenv("TORVEL_MODEL", "m1")
    client = llm.get_client("ask", interactive=False)
    assert isinstance(client, OpenAIClient) and isinstance(client, llm.LLMClient)
    assert client.chat(messages=ASK).content == "ok"
    assert [body["model"] for body in openai_server.chats()] == ["m1"]
    assert asked == []


def test_local_endpoint_builds_the_client_without_asking(ollama_server, answers, capsys):
    asked = answers()
    config = LLMConfig(provider="ollama", model="m1", base_url=ollama_server.url, api_key=None)
    client = llm.get_client("brief", config=config)
    assert isinstance(client, OllamaClient) and isinstance(client, llm.LLMClient)
    assert client.chat(ASK).content == "ok"
    assert len(ollama_server.bodies("POST", "/api/chat")) == 1
    assert asked == []
    assert capsys.readouterr().out == ""


def test_local_ollama_from_the_environment(ollama_server, monkeypatch):
    monkeypatch.setenv("TORVEL_OLLAMA_URL", ollama_server.url)
    monkeypatch.setenv("TORVEL_MODEL", "m1")
    client = llm.get_client(interactive=False)
    assert isinstance(client, OllamaClient)
    assert (client.model, client.base_url) == ("m1", ollama_server.url)


@pytest.mark.parametrize("config, message", [
    (LLMConfig(provider="anthropic", model="m", base_url="http://localhost:1", api_key=None),
     "unknown LLM provider 'anthropic'\n   Set TORVEL_LLM_PROVIDER to ollama, openai, vllm or llamacpp."),
    (LLMConfig(provider="openai", model="m", base_url="", api_key=None),
     "no endpoint is set for the openai provider\n   Set TORVEL_LLM_URL=<the endpoint's base address>"),
])
def test_misconfiguration_is_reported_before_consent_is_asked(config, message, answers):
    asked = answers("y")
    with pytest.raises(LLMUnavailableError) as err:
        llm.get_client("ask", interactive=True, config=config)
    assert str(err.value) == message
    assert asked == []


def test_argument_errors_of_the_consent_reach_the_caller(openai_server):
    with pytest.raises(TypeError, match="Argument 'feature' has incorrect type"):
        llm.get_client(7, config=openai_config(openai_server))
    with pytest.raises(TypeError):
        llm.get_client("ask", True, config=openai_config(openai_server))
    assert openai_server.requests == []


# ---------------------------------------------------------------- a model is required


@pytest.fixture
def built(monkeypatch):
    """Clients that get_client builds, recorded instead of built."""
    from torvel_platform.llm import ollama_client, openai_client

    made = []
    monkeypatch.setattr(ollama_client, "OllamaClient", lambda config: made.append(config))
    monkeypatch.setattr(openai_client, "OpenAIClient", lambda config: made.append(config))
    return made


@pytest.mark.parametrize("provider, base_url, model", [
    ("ollama", "http://localhost:11434", ""),
    ("ollama", "http://gpu.example:11434", None),
    ("openai", "http://127.0.0.1:8000/v1", "   "),
    ("vllm", "https://llm.example/v1", ""),
])
def test_a_configuration_without_a_model_is_refused_before_consent(provider, base_url, model, answers, built,
                                                                   capsys):
    asked = answers("y")
    config = LLMConfig(provider=provider, model=model, base_url=base_url, api_key="sk")
    with pytest.raises(LLMUnavailableError) as err:
        llm.get_client("ask", interactive=True, config=config)
    assert str(err.value) == (f"no model is set for the {provider} endpoint at {base_url}\n"
                              "   Set TORVEL_MODEL=<a model this endpoint serves>")
    assert err.value.__cause__ is None
    assert asked == [] and built == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("url", ["", "http://gpu.example:11434"])
@pytest.mark.parametrize("model", [None, " "])
def test_no_model_in_the_environment_is_refused(url, model, answers, built, monkeypatch):
    asked = answers("y")
    if url:
        monkeypatch.setenv("TORVEL_LLM_URL", url)
    if model is not None:
        monkeypatch.setenv("TORVEL_MODEL", model)
    with pytest.raises(LLMUnavailableError, match="\n   Set TORVEL_MODEL=<a model this endpoint serves>$"):
        llm.get_client(interactive=True)
    assert asked == [] and built == []
