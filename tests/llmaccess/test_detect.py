"""Local inference servers found at their default addresses."""

from __future__ import annotations

import dataclasses
import socket

import pytest

from support.fresh import run_snippet
from support.httpserver import Response
from torvel_platform.llm import detect
from torvel_platform.llm.config import PROVIDER_DEFAULT_URLS

VLLM = PROVIDER_DEFAULT_URLS["vllm"]
LLAMACPP = PROVIDER_DEFAULT_URLS["llamacpp"]


class Recorder:
    """A probe that records the addresses asked and answers from a table."""

    def __init__(self, answers):
        self.answers = answers
        self.asked = []

    def __call__(self, url):
        self.asked.append(url)
        return self.answers[url]


def closed_port_url() -> str:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


# ---------------------------------------------------------------- constants and the record


def test_module_constants():
    assert detect._NAMED == ("vllm", "llamacpp")
    assert list(detect._PORTS.items()) == [("vllm", VLLM), ("llamacpp", LLAMACPP)]
    assert detect.DISPLAY == {"vllm": "vLLM", "llamacpp": "llama.cpp"}
    for url in detect._PORTS.values():
        assert url.startswith("http://") and not url.endswith("/") and not url.endswith("/v1")


def test_detected_is_a_frozen_value_record():
    rec = detect.Detected(provider="vllm", url=VLLM)
    assert dataclasses.is_dataclass(rec)
    assert [f.name for f in dataclasses.fields(rec)] == ["provider", "url", "models"]
    assert rec.models == ()
    assert rec == detect.Detected("vllm", VLLM, ())
    assert hash(rec) == hash(detect.Detected("vllm", VLLM, ()))
    assert rec != detect.Detected("vllm", VLLM, ("m",))
    with pytest.raises(dataclasses.FrozenInstanceError):
        rec.url = "x"
    assert detect.Detected.__doc__ == "A server found listening on one of the known ports."
    assert detect.Detected.__module__ == "torvel_platform.llm.detect"
    assert repr(rec) == f"Detected(provider='vllm', url='{VLLM}', models=())"


def test_ports_are_fixed_when_the_module_loads():
    proc = run_snippet("""
        from torvel_platform.llm import config
        from torvel_platform.llm import detect
        config.PROVIDER_DEFAULT_URLS["vllm"] = "http://elsewhere:1"
        print(detect._PORTS["vllm"] == config.PROVIDER_DEFAULT_URLS["vllm"])
    """)
    assert proc.stdout.strip() == "False"


@pytest.mark.parametrize("urls, error", [
    ('{"vllm": "http://a:1"}', "KeyError: 'llamacpp'"),
    ('{"llamacpp": "http://a:1"}', "KeyError: 'vllm'"),
])
def test_import_fails_without_both_default_addresses(urls, error):
    proc = run_snippet(f"""
        import sys, types
        import torvel_platform.llm
        host = types.ModuleType("torvel_platform.llm.config")
        host.PROVIDER_DEFAULT_URLS = {urls}
        sys.modules["torvel_platform.llm.config"] = host
        try:
            from torvel_platform.llm import detect
        except Exception as exc:
            print(type(exc).__name__ + ": " + str(exc))
    """)
    assert proc.stdout.strip() == error


# ---------------------------------------------------------------- detection with a given probe


@pytest.mark.parametrize("value", [" OFF ", "off", "Off", "\toff\n"])
def test_switched_off_never_probes(value, monkeypatch):
    monkeypatch.setenv("TORVEL_LLM_DETECT", value)
    probe = Recorder({})
    assert detect.detect_local_servers(probe) == []
    assert probe.asked == []
    # The default probe is not run either.
    monkeypatch.setattr(detect, "_default_probe", Recorder({}))
    assert detect.detect_local_servers() == []
    assert detect._default_probe.asked == []


@pytest.mark.parametrize("value", [None, "", "0", "no", "false", "disabled", "o f f"])
def test_other_values_leave_detection_on(value, monkeypatch):
    if value is None:
        monkeypatch.delenv("TORVEL_LLM_DETECT", raising=False)
    else:
        monkeypatch.setenv("TORVEL_LLM_DETECT", value)
    probe = Recorder({VLLM: (False, ()), LLAMACPP: (False, ())})
    assert detect.detect_local_servers(probe=probe) == []
    assert probe.asked == [VLLM, LLAMACPP]


@pytest.mark.parametrize("answers, found", [
    ({VLLM: (True, ("m1",)), LLAMACPP: (False, ())}, [detect.Detected("vllm", VLLM, ("m1",))]),
    ({VLLM: (False, ("ignored",)), LLAMACPP: [1, ["a", "b"]]}, [detect.Detected("llamacpp", LLAMACPP, ["a", "b"])]),
    ({VLLM: (True, ()), LLAMACPP: ("yes", ("x",))},
     [detect.Detected("vllm", VLLM, ()), detect.Detected("llamacpp", LLAMACPP, ("x",))]),
    ({VLLM: (0, ()), LLAMACPP: (None, ())}, []),
])
def test_found_servers_in_probing_order(answers, found):
    probe = Recorder(answers)
    assert detect.detect_local_servers(probe) == found
    assert probe.asked == [VLLM, LLAMACPP]


def test_ports_and_default_probe_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(detect, "_PORTS", {"vllm": "http://a:1", "llamacpp": "http://b:2"})
    default = Recorder({"http://a:1": (True, ("m",)), "http://b:2": (False, ())})
    monkeypatch.setattr(detect, "_default_probe", default)
    # A false probe falls back to the module's default.
    assert detect.detect_local_servers(0) == [detect.Detected("vllm", "http://a:1", ("m",))]
    assert default.asked == ["http://a:1", "http://b:2"]


@pytest.mark.parametrize("answer, error, message", [
    ((True,), ValueError, "need more than 1 value to unpack"),
    ((), ValueError, "need more than 0 values to unpack"),
    ((True, (), "extra"), ValueError, "too many values to unpack (expected 2)"),
    ("abc", ValueError, "too many values to unpack (expected 2)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_answers_of_the_wrong_shape(answer, error, message):
    asked = []

    def probe(url):
        asked.append(url)
        return (True, ("first",)) if url == VLLM else answer

    with pytest.raises(error) as err:
        detect.detect_local_servers(probe)
    assert str(err.value) == message
    assert asked == [VLLM, LLAMACPP]


def test_a_failing_probe_stops_detection():
    def probe(url):
        raise RuntimeError(f"cannot ask {url}")

    with pytest.raises(RuntimeError, match="cannot ask"):
        detect.detect_local_servers(probe)


# ---------------------------------------------------------------- the default probe


def models_body(*entries):
    return {"object": "list", "data": list(entries)}


@pytest.mark.parametrize("response, answer", [
    (Response(200, models_body({"id": "a"}, {"id": ""}, "bare", {"name": "x"}, {"id": 7}, {"id": None},
                               {"id": "a"})), (True, ("a", "7", "a"))),
    (Response(200, models_body()), (True, ())),
    (Response(200, {"object": "list"}), (True, ())),
    (Response(200, {"data": None}), (True, ())),
    (Response(200, {"data": 5}), (True, ())),
    (Response(200, {"data": "ab"}), (True, ())),
    (Response(200, [{"id": "a"}]), (True, ())),
    (Response(200, "not json", {"Content-Type": "text/plain"}), (True, ())),
    (Response(404, "no such route"), (False, ())),
    (Response(500, models_body({"id": "a"})), (False, ())),
    (Response(302, "", {"Location": "/elsewhere"}), (False, ())),
])
def test_default_probe_against_a_loopback_server(response, answer, http_server):
    http_server.route("/v1/models", response)
    assert detect._default_probe(http_server.url) == answer
    assert [(r.method, r.path) for r in http_server.requests] == [("GET", "/v1/models")]


def test_default_probe_appends_the_path_to_the_address(http_server):
    http_server.route("/openai/v1/models", Response(200, models_body({"id": "m"})))
    assert detect._default_probe(http_server.url + "/openai") == (True, ("m",))
    assert detect._default_probe(http_server.url + "/openai/v1") == (False, ())
    assert [r.path for r in http_server.requests] == ["/openai/v1/models", "/openai/v1/v1/models"]


@pytest.mark.parametrize("url", [closed_port_url(), "not a url", "", "http://[::1"],
                         ids=["closed port", "not a url", "empty", "unclosed bracket"])
def test_default_probe_request_errors_mean_not_answering(url):
    assert detect._default_probe(url) == (False, ())


@pytest.mark.slow
def test_default_probe_gives_up_after_two_seconds(http_server):
    http_server.route("/v1/models", Response(200, models_body({"id": "m"}), delay=3.0))
    assert detect._default_probe(http_server.url) == (False, ())


@pytest.mark.parametrize("url, given", [(None, "NoneType"), (b"http://x", "bytes"), (type("S", (str,), {})("x"), "S")])
def test_default_probe_refuses_a_non_string(url, given):
    with pytest.raises(TypeError) as err:
        detect._default_probe(url)
    assert str(err.value) == f"Argument 'url' has incorrect type (expected str, got {given})"


def test_detection_with_the_default_probe(http_server, monkeypatch):
    http_server.route("/v1/models", Response(200, models_body({"id": "llama-3"}, {"id": "qwen"})))
    monkeypatch.setattr(detect, "_PORTS", {"vllm": closed_port_url(), "llamacpp": http_server.url})
    assert detect.detect_local_servers() == [detect.Detected("llamacpp", http_server.url, ("llama-3", "qwen"))]
