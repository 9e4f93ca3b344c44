"""check_release: a frozen release against a regulation text through a real
chat client and a loopback chat server; the request, the facts, the report
and the failures that reach the caller."""

from __future__ import annotations

import json
import re
import subprocess

import pytest
from pxr import Gf

from support.chat_servers import Reply, client_without_server, openai_message
from support.fresh import run_snippet
from support.usd_product import build_product
from torvel_platform.core import certification as cert
from torvel_platform.core.releases import freeze_release, read_release
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import LLMUnavailableError, OllamaClient
from torvel_platform.llm.openai_client import OpenAIClient


REGULATION = "\n\n  Reg. 7 \u00a7 3: the drag coefficient shall not exceed 0.30.\n\tReg. 7 \u00a7 4: mass below 2000 kg.  \n\n"
TRIMMED = REGULATION.strip()
PROMPT_HEAD = "REGULATION DOCUMENT:\n"
FACTS_HEAD = "\n\nRELEASE FACTS (the only facts that exist for this check):\n"
PROMPT_TAIL = "\n\nAnswer with the JSON object only."


SYSTEM_LINES = [
    'You are checking an engineering release against a regulation, for a certification record that a',
    'person will read before deciding whether to sign the release off.',
    '',
    'You will be given the REGULATION DOCUMENT and the RELEASE FACTS. The release facts are what the',
    'release actually recorded. Nothing else exists.',
    '',
    'Read the regulation yourself and decide which of its requirements can be judged. For each one you',
    'can identify, answer with exactly one verdict:',
    '',
    '- "met"       - the release facts state something that satisfies the requirement.',
    '- "not_met"   - the release facts state something that contradicts the requirement.',
    '- "uncertain" - the release facts do NOT say, or the requirement cannot be judged from them.',
    '',
    '"uncertain" is the correct answer whenever the release does not carry the fact a requirement asks',
    'for. Do NOT infer a value that is not stated, do not assume a default, and do not treat a missing',
    'fact as compliance. Do NOT invent a requirement the document does not contain.',
    '',
    'Reply with ONLY a JSON object, no prose and no code fence:',
    '',
    '{"findings": [',
    '  {"requirement": "<the requirement, quoted or closely paraphrased from the document>",',
    '   "verdict": "met" | "not_met" | "uncertain",',
    '   "evidence": "<the release fact you relied on, with its key and value; or what is missing>",',
    '   "confidence": "high" | "medium" | "low"}',
    ']}',
]


def git(cwd, *args: str) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          timeout=60).stdout

ANSWER = {"findings": [
    {"requirement": "Cd <= 0.30", "verdict": "Met", "evidence": "torvel:current:cd = 0.29", "confidence": "high"},
    {"requirement": "mass < 2000 kg", "verdict": "uncertain", "evidence": "no mass recorded",
     "confidence": "medium"},
    {"requirement": "lamps", "verdict": "compliant", "evidence": "x", "confidence": "high"},
]}
FINDINGS = [
    {"requirement": "Cd <= 0.30", "verdict": "met", "evidence": "torvel:current:cd = 0.29", "confidence": "high"},
    {"requirement": "mass < 2000 kg", "verdict": "uncertain", "evidence": "no mass recorded",
     "confidence": "medium"},
    {"requirement": "lamps", "verdict": "uncertain",
     "evidence": "the model answered 'compliant', which is not a verdict", "confidence": "low"},
]


@pytest.fixture
def release(workspace):
    """A release frozen from a two-layer product inside a git repository:
    (record, commit)."""
    product = build_product(
        workspace / "products", "car1", layers=("prototype", "design_intent"),
        layer_attrs={
            "design_intent": {"torvel:target:cd": 0.3, "torvel:product:body": "berline \u00e9",
                              "torvel:product:origin_m": (1.0, 2.5, 3.0)},
            "prototype": {"torvel:target:cd": 0.29, "torvel:current:cd": 0.29},
        })
    git(workspace, "add", "-A")
    git(workspace, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "car1")
    commit = git(workspace, "rev-parse", "--short", "HEAD").strip()
    frozen = freeze_release(product.root, "1.0", "caf\u00e9 \u00b7 first cut")
    assert frozen["status"] == "frozen" and frozen["git_commit"] == commit
    return read_release(product.root, "1.0"), commit


def split_prompt(prompt: str) -> tuple[str, str]:
    """(regulation, facts JSON text) of a user prompt."""
    assert prompt.startswith(PROMPT_HEAD) and prompt.endswith(PROMPT_TAIL)
    regulation, facts = prompt[len(PROMPT_HEAD):-len(PROMPT_TAIL)].split(FACTS_HEAD)
    return regulation, facts


def ollama_client(server) -> OllamaClient:
    return OllamaClient(LLMConfig(provider="ollama", model="llama3", base_url=server.url))


def openai_client(server) -> OpenAIClient:
    return OpenAIClient(LLMConfig(provider="openai", model="qwen", base_url=server.base_url))


def sent_messages(server, kind) -> list:
    if kind == "ollama":
        bodies = server.bodies("POST", "/api/chat")
    else:
        bodies = server.chats()
    assert len(bodies) == 1
    body = bodies[0]
    assert not body.get("tools")  # no tools offered
    if kind == "openai":
        assert "tools" not in body
    return body["messages"]


# ---------------------------------------------------------------- the module


def test_constants_error_class_and_system_prompt():
    assert cert.VERDICTS == ("met", "not_met", "uncertain") and type(cert.VERDICTS) is tuple
    assert issubclass(cert.CertificationError, ValueError)
    assert cert.CertificationError.__module__ == "torvel_platform.core.certification"
    assert cert.CertificationError.__doc__ == "The check could not be made, or its answer could not be read."
    system = cert._SYSTEM
    assert system == "".join(line + "\n" for line in SYSTEM_LINES)
    assert len(system) == 1342 and system.endswith("]}\n")
    lines = system.split("\n")[:-1]
    assert len(lines) == 25
    assert lines[0] == ("You are checking an engineering release against a regulation, for a certification "
                        "record that a")
    assert [lines[i].index("- the") for i in (9, 10, 11)] == [14, 14, 14]
    assert lines[9] == '- "met"       - the release facts state something that satisfies the requirement.'
    assert lines[17] == "Reply with ONLY a JSON object, no prose and no code fence:"
    assert [len(l) - len(l.lstrip(" ")) for l in lines[20:24]] == [2, 3, 3, 3]
    assert lines[21] == '   "verdict": "met" | "not_met" | "uncertain",'
    assert [lines[i] for i in (2, 5, 8, 12, 16, 18)] == [""] * 6


def test_loads_without_the_host_llm_package_or_the_facade():
    proc = run_snippet("""
        import sys
        from torvel_platform.core import certification
        from torvel_platform.core import agent
        from torvel_platform.agent_tools import aero
        bad = sorted(m for m in sys.modules
                     if m.startswith(("torvel_platform.llm", "torvel_platform.core.api", "ollama", "httpx")))
        print(bad)
        print(sorted(m for m in sys.modules if m.startswith("torvel_platform.core.")))
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == "[]"
    assert lines[1] == "['torvel_platform.core.agent', 'torvel_platform.core.certification']"


# ---------------------------------------------------------------- one check through each client kind


@pytest.mark.parametrize("kind", ["ollama", "openai"])
def test_a_frozen_release_checked_through_a_real_client(release, chat_servers, kind):
    from support.chat_servers import OllamaServer, OpenAIServer

    record, commit = release
    server = chat_servers(OllamaServer if kind == "ollama" else OpenAIServer)
    text = json.dumps(ANSWER)
    if kind == "ollama":
        server.chat_replies.append({"role": "assistant", "content": text})
        client = ollama_client(server)
    else:
        server.strict = True
        server.chat_replies.append(openai_message(text))
        client = openai_client(server)

    report = cert.check_release(record, REGULATION, client=client)

    assert report == {"release": "1.0", "findings": FINDINGS, "counts": {"met": 1, "not_met": 0, "uncertain": 2}}
    assert list(report) == ["release", "findings", "counts"]
    assert list(report["counts"]) == ["met", "not_met", "uncertain"]
    assert all(list(f) == ["requirement", "verdict", "evidence", "confidence"] for f in report["findings"])

    messages = sent_messages(server, kind)
    assert [list(m) for m in messages] == [["role", "content"], ["role", "content"]]
    assert messages[0] == {"role": "system", "content": cert._SYSTEM}
    assert messages[1]["role"] == "user"
    regulation, facts_text = split_prompt(messages[1]["content"])
    assert regulation == TRIMMED  # trimmed, and not escaped
    assert facts_text.isascii() and "caf\\u00e9 \\u00b7 first cut" in facts_text
    assert '"torvel:product:body": "berline \\u00e9"' in facts_text

    facts = json.loads(facts_text)
    assert list(facts) == sorted(facts) == ["composed_values", "git_commit", "layers_captured", "notes",
                                            "per_layer_values", "source", "timestamp", "validation_summary",
                                            "version"]
    meta = record["metadata"]
    assert facts["git_commit"] == commit
    assert facts["version"] == "1.0" and facts["notes"] == "caf\u00e9 \u00b7 first cut"
    assert facts["layers_captured"] == ["design_intent", "prototype"]
    assert (facts["timestamp"], facts["source"], facts["validation_summary"]) == (
        meta["timestamp"], meta["source"], meta["validation_summary"])
    # USD values without a JSON form travel as their text; the composed value
    # and each layer's own value are both there.
    origin = str(Gf.Vec3d(1.0, 2.5, 3.0))
    assert facts["composed_values"]["torvel:product:origin_m"] == origin
    assert facts["composed_values"]["torvel:target:cd"] == 0.29
    assert facts["per_layer_values"] == {
        "design_intent": {"torvel:target:cd": 0.3, "torvel:product:body": "berline \u00e9",
                          "torvel:product:origin_m": origin},
        "prototype": {"torvel:target:cd": 0.29, "torvel:current:cd": 0.29},
    }
    # Keys sorted at every depth, two blanks of indent per level.
    assert '\n  "composed_values": {\n    "torvel:current:cd": 0.29,\n' in facts_text
    assert facts_text.startswith("{\n") and facts_text.endswith("\n}")


def test_without_a_client_the_configured_one_is_used(release, openai_server, monkeypatch):
    record, _ = release
    monkeypatch.setenv("TORVEL_LLM_PROVIDER", "openai")
    monkeypatch.setenv("TORVEL_LLM_URL", openai_server.base_url)
    monkeypatch.setenv("TORVEL_MODEL", "qwen")
    openai_server.chat_replies.append(openai_message('{"findings": []}'))
    report = cert.check_release(record, "Reg 1")
    assert report == {"release": "1.0", "findings": [], "counts": {"met": 0, "not_met": 0, "uncertain": 0}}
    assert openai_server.chats()[0]["model"] == "qwen"


def test_the_failure_of_get_client_reaches_the_caller(release, monkeypatch):
    monkeypatch.setenv("TORVEL_LLM_PROVIDER", "nonsense")
    with pytest.raises(LLMUnavailableError, match="unknown LLM provider 'nonsense'"):
        cert.check_release(release[0], "Reg 1")


@pytest.mark.parametrize("kind", ["ollama", "openai"])
def test_a_dead_endpoint_reaches_the_caller_unchanged(release, kind):
    client = client_without_server(kind)
    with pytest.raises(LLMUnavailableError) as caught:
        cert.check_release(release[0], "Reg 1", client=client)
    assert not isinstance(caught.value, cert.CertificationError)
    assert caught.value.__cause__ is not None


# ---------------------------------------------------------------- refusals before any request


class Recorder:
    """A chat client that records its calls and answers one text."""

    def __init__(self, content='{"findings": []}', has_content=True):
        self.calls = []
        self.content = content
        self.has_content = has_content

    def chat(self, *args, **kwargs):
        self.calls.append((args, kwargs))

        class ReplyObject:
            pass

        reply = ReplyObject()
        if self.has_content:
            reply.content = self.content
        return reply


@pytest.fixture
def no_get_client(monkeypatch):
    """get_client of the host package fails the test when it is called."""
    from torvel_platform import llm

    calls = []
    monkeypatch.setattr(llm, "get_client", lambda *a, **k: calls.append(a) or pytest.fail("get_client called"))
    return calls


@pytest.mark.parametrize("record, text, message", [
    ({"metadata": {"version": "1"}}, " \n\t\u2003 ", "the regulation text is empty - there is nothing to check against"),
    ({}, "", "the regulation text is empty - there is nothing to check against"),
    ({}, "Reg 1", "the release record is empty - there is no release to check"),
    ({"metadata": {"version": "", "notes": "", "layers": [], "git_commit": None}, "attributes": {},
      "layer_attributes": {}}, "Reg 1", "the release record is empty - there is no release to check"),
    ({"metadata": {}, "attributes": None}, "Reg 1", "the release record is empty - there is no release to check"),
])
def test_nothing_to_check_is_refused_before_any_client(record, text, message, no_get_client):
    client = Recorder()
    for passed in (client, None):
        with pytest.raises(cert.CertificationError) as caught:
            cert.check_release(record, text, client=passed)
        assert str(caught.value) == message
        assert caught.value.__cause__ is None
    assert client.calls == [] and no_get_client == []


def test_a_missing_release_read_back_is_not_certified(workspace, no_get_client):
    product = build_product(workspace / "products", "car1", layers=())
    record = read_release(product.root, "9.9")
    assert record == {}
    with pytest.raises(cert.CertificationError, match="the release record is empty"):
        cert.check_release(record, "Reg 1", client=Recorder())


def test_one_fact_is_enough_to_ask():
    client = Recorder()
    report = cert.check_release({"layer_attributes": {"twin": {}}}, "Reg 1", client=client)
    assert report["release"] == "?" and len(client.calls) == 1


def test_a_record_with_only_a_version_gives_eleven_lines_of_facts(no_get_client):
    client = Recorder()
    report = cert.check_release({"metadata": {"version": "1.0"}}, "Reg", client=client)
    assert report["release"] == "1.0"
    (args, kwargs), = client.calls
    assert kwargs == {} and len(args) == 1 and len(args[0]) == 2
    _, facts_text = split_prompt(args[0][1]["content"])
    assert facts_text.split("\n") == [
        "{",
        '  "composed_values": {},',
        '  "git_commit": null,',
        '  "layers_captured": null,',
        '  "notes": null,',
        '  "per_layer_values": {},',
        '  "source": null,',
        '  "timestamp": null,',
        '  "validation_summary": null,',
        '  "version": "1.0"',
        "}",
    ]


@pytest.mark.parametrize("version, label", [("2.1", "2.1"), (3, "3"), ("", "?"), (None, "?"), (0, "?")])
def test_report_label(version, label):
    report = cert.check_release({"metadata": {"version": version, "notes": "n"}}, "R", client=Recorder())
    assert report["release"] == label


@pytest.mark.parametrize("client", [Recorder(content=None), Recorder(has_content=False), Recorder(content="")])
def test_a_reply_without_content_is_an_unreadable_answer(client):
    with pytest.raises(cert.CertificationError, match="^the model's answer was not JSON, so there are no findings"):
        cert.check_release({"metadata": {"version": "1"}}, "R", client=client)


def test_facts_special_values():
    facts = {"a": float("nan"), "b": [float("inf"), -float("inf"), 1e16, 1e-05, 1.0], "c": ("x", True),
             "d": "\U0001f600\n\t\"\\", "z": {"y": 1, "x": None}}
    client = Recorder()
    cert._ask(client, facts, "R")
    _, text = split_prompt(client.calls[0][0][0][1]["content"])
    assert text == (
        '{\n  "a": NaN,\n  "b": [\n    Infinity,\n    -Infinity,\n    1e+16,\n    1e-05,\n    1.0\n  ],\n'
        '  "c": [\n    "x",\n    true\n  ],\n  "d": "\\ud83d\\ude00\\n\\t\\"\\\\",\n'
        '  "z": {\n    "x": null,\n    "y": 1\n  }\n}')


def test_release_facts_builds_new_mappings_around_the_records_values():
    vec = Gf.Vec3d(1, 2, 3)
    record = {"metadata": {"version": "1", "path": "/x/1.usda", "layers": ["a"]},
              "attributes": {"v": vec}, "layer_attributes": {"a": {"v": vec}}}
    facts = cert.release_facts(record)
    assert list(facts) == ["version", "timestamp", "notes", "git_commit", "source", "validation_summary",
                           "layers_captured", "composed_values", "per_layer_values"]
    assert "path" not in json.dumps(facts, default=str)
    assert facts["composed_values"] == {"v": vec} and facts["composed_values"] is not record["attributes"]
    assert facts["composed_values"]["v"] is vec
    assert facts["per_layer_values"]["a"] is not record["layer_attributes"]["a"]
    assert facts["layers_captured"] is record["metadata"]["layers"]
    assert record == {"metadata": {"version": "1", "path": "/x/1.usda", "layers": ["a"]},
                      "attributes": {"v": vec}, "layer_attributes": {"a": {"v": vec}}}


class Mapping(dict):
    pass


@pytest.mark.parametrize("call, param, given", [
    (lambda: cert.release_facts(None), "release", "NoneType"),
    (lambda: cert.release_facts(Mapping()), "release", "Mapping"),
    (lambda: cert.check_release([], "R"), "release", "list"),
    (lambda: cert.check_release({}, b"R"), "regulation_text", "bytes"),
    (lambda: cert._ask(None, [], "R"), "facts", "list"),
    (lambda: cert._ask(None, {}, None), "regulation_text", "NoneType"),
    (lambda: cert._parse(None), "content", "NoneType"),
    (lambda: cert.render_certification(Mapping()), "report", "Mapping"),
])
def test_argument_kinds(call, param, given, no_get_client):
    with pytest.raises(TypeError) as caught:
        call()
    assert re.fullmatch(rf"Argument '{param}' has incorrect type \(expected \w+, got {given}\)", str(caught.value))


def test_client_is_keyword_only():
    with pytest.raises(TypeError):
        cert.check_release({"metadata": {"version": "1"}}, "R", Recorder())


def test_a_regulation_text_with_a_lone_surrogate_is_sent_as_it_is():
    # Text decoded with surrogateescape keeps undecodable bytes as lone
    # surrogates; the text still goes to the model unchanged.
    client = Recorder()
    cert._ask(client, {}, "Reg \udcff 1")
    regulation, _ = split_prompt(client.calls[0][0][0][1]["content"])
    assert regulation == "Reg \udcff 1"


def test_a_failing_content_attribute_is_not_read_as_an_empty_answer():
    class Reply:
        @property
        def content(self):
            raise RuntimeError("stream broke")

    class Client:
        def chat(self, messages):
            return Reply()

    with pytest.raises(RuntimeError, match="stream broke"):
        cert.check_release({"metadata": {"version": "1"}}, "R", client=Client())
