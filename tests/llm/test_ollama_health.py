"""The Ollama client's readiness check, step by step, and its probe."""

from __future__ import annotations

import shutil
import urllib.request

import ollama
import pytest

from support.chat_servers import OllamaServer, Reply, closed_port, make_tls_cert, ollama_error
from torvel_platform.llm import ollama_client
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import LLMUnavailableError, OllamaClient

DOWNLOAD = ollama_client.OLLAMA_DOWNLOAD_URL
NOT_GENERATING = " is reachable but not generating\n   Model may still be loading. Wait a moment and retry."


def client_for(server, model="llama3", base_url=None) -> OllamaClient:
    return OllamaClient(LLMConfig(model=model, base_url=base_url or server.url))


def generations(server):
    return server.bodies("POST", "/api/generate")


# ---------------------------------------------------------------- _ping_ollama


def test_ping_answers_true_for_a_server_and_false_otherwise(ollama_server):
    assert OllamaClient._ping_ollama(ollama_server.address) is True
    assert OllamaClient._ping_ollama(host=ollama_server.url) is True
    assert [r.path for r in ollama_server.requests] == ["/api/tags", "/api/tags"]
    ollama_server.tags_replies.append(Reply(500, "broken"))
    assert OllamaClient._ping_ollama(ollama_server.address) is False  # an error status
    assert OllamaClient._ping_ollama(f"127.0.0.1:{closed_port()}") is False
    assert OllamaClient._ping_ollama("no-such-host.invalid:11434") is False
    # Callable on an instance as well.
    assert client_for(ollama_server)._ping_ollama(ollama_server.address) is True


@pytest.mark.parametrize("host, timeout, url, seconds", [
    ("h:1", 5, "http://h:1/api/tags", 5),
    ("h:1", 2.5, "http://h:1/api/tags", 2),
    ("http://h:1", 1, "http://h:1/api/tags", 1),
    ("https://h:1", 1, "https://h:1/api/tags", 1),
])
def test_ping_address_and_time_out(monkeypatch, host, timeout, url, seconds):
    seen = []

    class Response:
        def close(self):
            seen.append("closed")

    def open_(opener, address, timeout):
        seen.append((address, timeout, type(timeout)))
        return Response()

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", open_)
    assert OllamaClient._ping_ollama(host, timeout) is True
    assert seen == [(url, seconds, int), "closed"]


@pytest.mark.parametrize("args, text", [
    ((1,), "Argument 'host' has incorrect type (expected str, got int)"),
    (("h", "5"), "Argument 'timeout' has incorrect type (expected int, got str)"),
])
def test_ping_argument_types(args, text):
    with pytest.raises(TypeError, match=text.replace("(", r"\(").replace(")", r"\)")):
        OllamaClient._ping_ollama(*args)


@pytest.mark.parametrize("timeout, error", [
    pytest.param(-1, ValueError, id="negative"),
    pytest.param(10**30, OverflowError, id="huge"),
    pytest.param(10**400, OverflowError, id="beyond-a-float"),
])
def test_ping_passes_on_the_url_facility_refusing_its_time_out(ollama_server, timeout, error):
    with pytest.raises(error):
        OllamaClient._ping_ollama(ollama_server.address, timeout)
    assert ollama_server.requests == []


@pytest.mark.slow
def test_ping_gives_up_after_its_time_out(ollama_server):
    ollama_server.tags_replies.append(Reply(body={"models": []}, delay=5))
    assert OllamaClient._ping_ollama(ollama_server.address, timeout=1) is False


# ---------------------------------------------------------------- reachability


@pytest.mark.parametrize("base_url, remote", [
    ("http://localhost:11434", False),
    ("http://127.0.0.1:11434", False),
    ("http://mylocalhost.lan:11434", False),
    ("http://[::1]:11434", True),
    ("http://127.0.0.2:11434", True),
    ("http://LOCALHOST:11434", True),
    ("http://gpu.example:11434", True),
])
def test_unreachable_server_gets_the_local_or_remote_hint(base_url, remote):
    client = OllamaClient(LLMConfig(model="m", base_url=base_url))
    probed = []
    client._ping_ollama = lambda host: probed.append(host) or False
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    hint = ("   Check the remote machine is running Ollama\n   and is accessible from this network." if remote
            else f"   Make sure Ollama is running: {DOWNLOAD}")
    assert str(caught.value) == f"Ollama not reachable at {client.host}\n{hint}"
    assert caught.value.__cause__ is None
    assert probed == [client.host]


def test_refused_probe_stops_the_check():
    client = OllamaClient(LLMConfig(model="m", base_url=f"http://127.0.0.1:{closed_port()}"))
    with pytest.raises(LLMUnavailableError, match=r"^Ollama not reachable at 127\.0\.0\.1:\d+\n   Make sure"):
        client.health_check()


def test_error_status_of_the_probe_is_unreachable(ollama_server):
    ollama_server.tags_replies.append(Reply(503, "starting"))
    with pytest.raises(LLMUnavailableError, match="^Ollama not reachable at "):
        client_for(ollama_server).health_check()
    assert generations(ollama_server) == []


@pytest.fixture
def tls_server(tmp_path, monkeypatch, chat_servers):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    cert, key = make_tls_cert(tmp_path / "tls")
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))
    server = chat_servers(OllamaServer, tls=(cert, key))
    server.models = ["llama3:latest"]
    return server


def test_https_server_is_probed_over_https(tls_server, pauses):
    client = OllamaClient(LLMConfig(model="llama3", base_url=tls_server.url))
    assert client.health_check() is None
    assert [r.path for r in tls_server.requests] == ["/api/tags", "/api/tags", "/api/generate"]
    assert OllamaClient._ping_ollama(tls_server.url) is True
    # Plain HTTP spoken to the TLS server gets no answer.
    assert OllamaClient._ping_ollama(tls_server.address) is False


# ---------------------------------------------------------------- model list and model


def test_failing_model_list_is_reported_with_its_cause(ollama_server):
    ollama_server.tags_replies += [Reply(body={"models": []}), ollama_error(500, "disk full")]
    client = client_for(ollama_server)
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == f"Could not list models on {client.host}: disk full (status code: 500)"
    assert isinstance(caught.value.__cause__, ollama.ResponseError)


@pytest.mark.parametrize("model, installed, found", [
    ("llama3", ["llama3:latest"], True),
    ("llama3", ["qwen2:7b", "llama3"], True),
    ("llama3:8b", ["llama3:8b"], True),
    ("reg.example:5000/team/llama3", ["reg.example:5000/team/llama3:latest"], True),
    # A missing tag is missing, whatever else shares the base name.
    ("llama3:70b", ["llama3:8b", "llama3:latest"], False),
    ("llama3", ["llama3.1:latest", "llama3-gradient:latest"], False),
    ("llama3:latest", ["llama3"], False),
    ("LLAMA3", ["llama3:latest"], False),
    ("", ["llama3:latest"], False),
])
def test_model_must_be_installed_by_its_full_name(ollama_server, pauses, model, installed, found):
    ollama_server.models = installed
    client = client_for(ollama_server, model=model)
    if found:
        assert client.health_check() is None
        assert generations(ollama_server)[0]["model"] == model
        return
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == (f"Model '{model}' not found on {client.host}\n   Available: "
                                 f"{', '.join(installed)}\n   Pull it with: ollama pull {model}")
    assert caught.value.__cause__ is None
    assert generations(ollama_server) == []


def test_empty_model_list_says_none(ollama_server):
    client = client_for(ollama_server, model="llama3:8b")
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == (f"Model 'llama3:8b' not found on {client.host}\n   Available: none\n"
                                 "   Pull it with: ollama pull llama3:8b")


# ---------------------------------------------------------------- warm-up


def test_passing_check_sends_one_small_generation(ollama_server, pauses, monkeypatch):
    monkeypatch.setenv("TORVEL_OLLAMA_KEEP_ALIVE", "10m")
    ollama_server.models = ["llama3:latest"]
    assert client_for(ollama_server).health_check() is None
    [body] = generations(ollama_server)
    assert (body["model"], body["prompt"], body["options"], body["keep_alive"]) == (
        "llama3", "hi", {"num_predict": 1}, "10m")
    assert pauses == []


def test_second_local_attempt_succeeds_after_one_pause(ollama_server, pauses):
    ollama_server.models = ["llama3:latest"]
    ollama_server.generate_replies += [{"done": False}, {"done": True}]
    assert client_for(ollama_server).health_check() is None
    assert len(generations(ollama_server)) == 2
    assert pauses == [1]


@pytest.mark.parametrize("failures", [
    [ollama_error(404, "model 'llama3' not found")] * 3,
    [{"done": False}, ollama_error(500, "out of memory"), Reply(body={"response": "x"})],
])
def test_local_check_gives_up_after_three_attempts(ollama_server, pauses, failures):
    ollama_server.models = ["llama3:latest"]
    ollama_server.generate_replies += failures
    client = client_for(ollama_server)
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == f"Ollama at {client.host}{NOT_GENERATING}"
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert len(generations(ollama_server)) == 3
    assert pauses == [1, 2]


def test_remote_check_makes_four_attempts_three_seconds_apart(chat_servers, pauses):
    server = chat_servers(OllamaServer, host="127.0.0.2")
    server.models = ["llama3:latest"]
    server.generate_replies += [{"done": False}] * 4
    client = client_for(server)
    with pytest.raises(LLMUnavailableError) as caught:
        client.health_check()
    assert str(caught.value) == f"Ollama at 127.0.0.2:{server.port}{NOT_GENERATING}"
    assert len(generations(server)) == 4
    assert pauses == [3, 3, 3]


def test_remote_check_ends_at_its_first_success(chat_servers, pauses):
    server = chat_servers(OllamaServer, host="127.0.0.2")
    server.models = ["llama3:latest"]
    server.generate_replies += [{"done": False}, {"done": False}, {"done": True}]
    assert client_for(server).health_check() is None
    assert pauses == [3, 3]


def test_any_failure_of_generate_is_a_failed_attempt(ollama_server, pauses):
    ollama_server.models = ["llama3:latest"]
    client = client_for(ollama_server)
    outcomes = iter([ValueError("odd"), {"response": ""}, {"done": True}])

    def generate(prompt, options=None):
        outcome = next(outcomes)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    client.generate = generate
    assert client.health_check() is None
    assert pauses == [1, 2]
