"""_parse: the model's answer read into findings, or refused."""

from __future__ import annotations

import json

import pytest

from torvel_platform.core import certification as cert

NOT_JSON = "the model's answer was not JSON, so there are no findings to read: "
NO_LIST = "the model's answer had no 'findings' list"

ONE = {"requirement": "r", "verdict": "met", "evidence": "e", "confidence": "high"}
ONE_TEXT = json.dumps({"findings": [ONE]})


def finding(requirement="r", verdict="met", evidence="e", confidence="high"):
    return {"requirement": requirement, "verdict": verdict, "evidence": evidence, "confidence": confidence}


def odd(word, requirement="r"):
    return finding(requirement, "uncertain", f"the model answered {word!r}, which is not a verdict", "low")


@pytest.mark.parametrize("answer, findings", [
    # Exactly the requested object, keys in the finding's order.
    (json.dumps({"findings": [ONE, dict(ONE, verdict="not_met"), dict(ONE, verdict="uncertain")]}),
     [finding(), finding(verdict="not_met"), finding(verdict="uncertain")]),
    # Fenced blocks, with or without the json word, prose around them.
    (f"Here you go:\n```json\n{ONE_TEXT}\n```\nThanks.", [finding()]),
    (f"```\n{ONE_TEXT}```", [finding()]),
    (f"```json{ONE_TEXT}``` and then ```json\n{{\"findings\": []}}\n```", [finding()]),
    # A valid answer whose own strings quote fences is read whole.
    (json.dumps({"findings": [dict(ONE, evidence="see ```a``` and ```b```")]}),
     [finding(evidence="see ```a``` and ```b```")]),
    (json.dumps({"findings": [dict(ONE, evidence="one ``` run")]}), [finding(evidence="one ``` run")]),
    ("  \n" + ONE_TEXT + "\n\n", [finding()]),
    ('{"findings": [], "summary": "none"}', []),
    # Elements that are not objects are dropped without trace.
    ('{"findings": ["x", 3, null, [1], {"requirement": "a", "verdict": "met"}, true]}',
     [finding("a", "met", "", "low")]),
    # Verdicts: trimmed and lower-cased; anything else becomes uncertain.
    ('{"findings": [{"requirement": "a", "verdict": " Met "}, {"requirement": "b", "verdict": "NOT_MET"}]}',
     [finding("a", "met", "", "low"), finding("b", "not_met", "", "low")]),
    ('{"findings": [{"requirement": "a", "verdict": "not met", "evidence": "e", "confidence": "high"}]}',
     [odd("not met", "a")]),
    ('{"findings": [{"verdict": "pass"}, {"verdict": "compliant"}]}', [odd("pass", ""), odd("compliant", "")]),
    ('{"findings": [{"requirement": "a", "confidence": "high"}, {"requirement": "b", "verdict": null}]}',
     [odd("", "a"), odd("", "b")]),
    ('{"findings": [{"requirement": "a", "verdict": true}]}', [odd("true", "a")]),
    ('{"findings": [{"requirement": "a", "verdict": "it\'s met"}]}',
     [finding("a", "uncertain", "the model answered \"it's met\", which is not a verdict", "low")]),
    # Other fields as text; absent ones take their defaults.
    ('{"findings": [{"requirement": 7, "verdict": "met", "evidence": " e \\n", "confidence": "very high"},'
     ' {"verdict": "met", "confidence": 0.9}, {"verdict": "met", "confidence": 0},'
     ' {"verdict": "met", "confidence": ""}, {"verdict": "met", "evidence": ["a"], "confidence": null}]}',
     [finding("7", "met", " e \n", "very high"), finding("", "met", "", "0.9"), finding("", "met", "", "low"),
      finding("", "met", "", "low"), finding("", "met", "['a']", "low")]),
])
def test_answers_read_into_findings(answer, findings):
    got = cert._parse(answer)
    assert got == findings
    assert all(list(f) == ["requirement", "verdict", "evidence", "confidence"] for f in got)
    assert all(type(v) is str for f in got for v in f.values())


@pytest.mark.parametrize("answer, message", [
    ("", NOT_JSON),
    ("   \n ", NOT_JSON),
    ("The release looks fine.", NOT_JSON),
    (f"```JSON\n{ONE_TEXT}\n```", NOT_JSON),
    (f"```yaml\n{ONE_TEXT}\n```", NOT_JSON),
    (f"```json\n{ONE_TEXT}", NOT_JSON),
    ("```json\nnot json\n```", NOT_JSON),
    ('{"findings": [' + "1" * 5000 + "]}", NOT_JSON),
    ("[]", NO_LIST),
    ('{"finding": []}', NO_LIST),
    ('{"findings": null}', NO_LIST),
    ('{"findings": {"a": 1}}', NO_LIST),
    ('{"findings": "none"}', NO_LIST),
    ('"```json\\n{}```"', NO_LIST),
    ("```json\n[]\n```", NO_LIST),
])
def test_unreadable_answers_are_refused(answer, message):
    with pytest.raises(cert.CertificationError) as caught:
        cert._parse(answer)
    text = str(caught.value)
    assert text.startswith(message)
    if message == NOT_JSON:
        assert isinstance(caught.value.__cause__, ValueError)
        assert text == NOT_JSON + str(caught.value.__cause__)
        assert answer.strip()[:20] not in text[len(NOT_JSON):] or not answer.strip()
    else:
        assert text == NO_LIST and caught.value.__cause__ is None


def test_the_decoder_error_of_the_fenced_block_is_the_one_reported():
    with pytest.raises(cert.CertificationError) as caught:
        cert._parse("prose ```json\n{\"findings\": [}\n``` more")
    assert str(caught.value) == NOT_JSON + "Expecting value: line 1 column 15 (char 14)"


def test_a_rebound_vocabulary_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(cert, "VERDICTS", ("met",))
    assert cert._parse('{"findings": [{"verdict": "not_met"}]}') == [odd("not_met", "")]
