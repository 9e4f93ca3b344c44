"""Where a chat client's requests may go, and how long they may take, for
every request that the two clients make: none follows a redirect, and none
outlasts its time-out, however slowly the server keeps sending."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import Callable

import httpx
import ollama
import pytest

from support.chat_servers import OllamaServer, OpenAIServer, Reply, make_tls_cert, redirect
from torvel_platform.llm import openai_client
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import LLMUnavailableError, OllamaClient
from torvel_platform.llm.openai_client import OpenAIClient

HI = [{"role": "user", "content": "hi"}]
OLLAMA_TIMED_OUT = ("Ollama request timed out at {host}\n   The model may still be loading, or the host is busy. "
                    "Wait a moment and retry.")
OPENAI_TIMED_OUT = "the LLM endpoint at {host} did not answer in time"
TIME_OUT = 2  # seconds; the trickling server sends one byte a second, so no single read waits that long


def ollama_for(server) -> OllamaClient:
    return OllamaClient(LLMConfig(model="llama3", base_url=server.url))


def openai_for(server) -> OpenAIClient:
    return OpenAIClient(LLMConfig(provider="openai", model="m", base_url=server.url, api_key="sk"))


def short_ollama_requests(monkeypatch):
    """Ollama clients whose library client is built with TIME_OUT."""
    real = ollama.Client
    monkeypatch.setattr(ollama, "Client", lambda *args, **kw: real(*args, **{**kw, "timeout": TIME_OUT}))


def short_openai_chats(monkeypatch):
    monkeypatch.setattr(openai_client, "_REQUEST_TIMEOUT_S", float(TIME_OUT))


def short_openai_listings(monkeypatch):
    """The listing's fixed time-out made TIME_OUT where its httpx client is built."""
    real = httpx.Client
    monkeypatch.setattr(httpx, "Client", lambda *args, **kw: real(*args, **{**kw, "timeout": float(TIME_OUT)}))


@dataclass
class Operation:
    """One request of a client: the server that answers it, the queue of the
    server's replies that it takes its answer from and the path it asks."""

    server: type
    queue: str
    path: str
    call: Callable
    # What the caller gets when the server answers with an error status or
    # runs out of time: a message template ({host}, {status}) of
    # LLMUnavailableError, another error type, or a plain value.
    on_status: object
    on_time_out: object
    # Makes the request's time-out TIME_OUT seconds (the probe takes it as
    # an argument).
    shorten: Callable = lambda monkeypatch: None


OPERATIONS = {
    "ollama chat": Operation(OllamaServer, "chat_replies", "/api/chat", lambda s: ollama_for(s).chat(HI),
                             "Ollama error {status}: moved", OLLAMA_TIMED_OUT, short_ollama_requests),
    "ollama generate": Operation(OllamaServer, "generate_replies", "/api/generate",
                                 lambda s: ollama_for(s).generate("hi"),
                                 "Ollama error {status}: moved", OLLAMA_TIMED_OUT, short_ollama_requests),
    # The listing lets the library's and the transport's errors through.
    "ollama list": Operation(OllamaServer, "tags_replies", "/api/tags", lambda s: ollama_for(s).list_models(),
                             ollama.ResponseError, httpx.TimeoutException, short_ollama_requests),
    "ollama probe": Operation(OllamaServer, "tags_replies", "/api/tags",
                              lambda s: OllamaClient._ping_ollama(s.url, timeout=TIME_OUT), False, False),
    "openai chat": Operation(OpenAIServer, "chat_replies", "/v1/chat/completions", lambda s: openai_for(s).chat(HI),
                             "the LLM endpoint at {host} answered HTTP {status}: moved", OPENAI_TIMED_OUT,
                             short_openai_chats),
    "openai list": Operation(OpenAIServer, "models_replies", "/v1/models", lambda s: openai_for(s).list_models(),
                             "the LLM endpoint at {host} answered HTTP {status}: moved", OPENAI_TIMED_OUT,
                             short_openai_listings),
}


def outcome_of(call, server):
    """("value", v) or ("error", exception) of one call."""
    try:
        return "value", call(server)
    except Exception as e:  # noqa: BLE001 - the test looks at what came out
        return "error", e


def check(outcome, expected, host, status=None):
    kind, got = outcome
    if isinstance(expected, str):
        assert kind == "error" and type(got) is LLMUnavailableError, got
        assert str(got) == expected.format(host=host, status=status)
        assert got.__cause__ is not None
    elif isinstance(expected, type):
        assert kind == "error" and isinstance(got, expected), got
    else:
        assert (kind, got) == ("value", expected)


def deadline_threads() -> list[str]:
    """Threads of this process that watch an exchange's deadline."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [name for name in names if name == "http-deadline"]


# ---------------------------------------------------------------- redirects


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("name", OPERATIONS)
def test_a_redirect_is_an_error_answer_and_nothing_goes_elsewhere(chat_servers, name, status):
    op = OPERATIONS[name]
    elsewhere = chat_servers(op.server)
    server = chat_servers(op.server)
    getattr(server, op.queue).append(redirect(status, elsewhere.url + op.path))
    outcome = outcome_of(op.call, server)
    check(outcome, op.on_status, server.address, status)
    if isinstance(outcome[1], ollama.ResponseError):
        assert outcome[1].status_code == status
    assert [r.path for r in server.requests] == [op.path]
    assert elsewhere.requests == []


def test_a_redirected_health_check_stops_at_the_probe(chat_servers):
    elsewhere = chat_servers(OllamaServer)
    elsewhere.models = ["llama3"]
    server = chat_servers(OllamaServer)
    server.tags_replies.append(redirect(307, elsewhere.url + "/api/tags"))
    client = ollama_for(server)
    with pytest.raises(LLMUnavailableError, match=f"^Ollama not reachable at {server.address}\n"):
        client.health_check()
    assert elsewhere.requests == []


# ---------------------------------------------------------------- time-outs

@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    return make_tls_cert(tmp_path_factory.mktemp("tls"))


@pytest.mark.slow
@pytest.mark.parametrize("name, tls", [(name, False) for name in OPERATIONS]
                         + [("ollama probe", True), ("openai chat", True)])
def test_a_server_that_trickles_its_answer_cannot_hold_a_call_past_its_time_out(
        chat_servers, tls_files, monkeypatch, name, tls):
    op = OPERATIONS[name]
    op.shorten(monkeypatch)
    if tls:
        monkeypatch.setenv("SSL_CERT_FILE", str(tls_files[0]))
    server = chat_servers(op.server, tls=tls_files if tls else None)
    body = {"models": []} if op.path == "/api/tags" else {"done": True}
    getattr(server, op.queue).append(Reply(body=body, drip=1.0))
    started = time.monotonic()
    outcome = outcome_of(op.call, server)
    elapsed = time.monotonic() - started
    check(outcome, op.on_time_out, server.address)
    assert TIME_OUT <= elapsed < TIME_OUT + 1
    assert server.client_sockets() == []
    assert deadline_threads() == []


@pytest.mark.slow
def test_a_later_request_of_one_ollama_client_is_bounded_too(ollama_server, monkeypatch):
    short_ollama_requests(monkeypatch)
    client = ollama_for(ollama_server)
    assert client.generate("hi")["done"] is True
    ollama_server.chat_replies.append(Reply(body={"done": True}, drip=1.0))
    started = time.monotonic()
    outcome = outcome_of(lambda server: client.chat(HI), ollama_server)
    elapsed = time.monotonic() - started
    check(outcome, OLLAMA_TIMED_OUT, ollama_server.address)
    assert TIME_OUT <= elapsed < TIME_OUT + 1


def test_an_answer_in_time_leaves_nothing_behind(ollama_server, openai_server, monkeypatch):
    for op in OPERATIONS.values():
        op.shorten(monkeypatch)
    ollama_server.models = ["llama3"]
    openai_server.models = ["m"]
    local, hosted = ollama_for(ollama_server), openai_for(openai_server)
    for _ in range(3):
        assert local.chat(HI).content == hosted.chat(HI).content == "ok"
        assert local.generate("hi")["done"] is True
        assert local.list_models() == ["llama3"] and hosted.list_models() == ["m"]
        assert OllamaClient._ping_ollama(ollama_server.address) is True
    assert ollama_server.client_sockets() == openai_server.client_sockets() == []
    assert deadline_threads() == []
