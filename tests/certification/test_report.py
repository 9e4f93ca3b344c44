"""render_certification: the certification record as text."""

from __future__ import annotations

import pytest

from torvel_platform.core.certification import render_certification

NONE = "  the model returned no findings - nothing was checked"
CAVEAT = " requirement(s) could NOT be judged from this release. A certification does not turn those into compliance."


def f(verdict, requirement="req", evidence="", confidence="high"):
    return {"requirement": requirement, "verdict": verdict, "evidence": evidence, "confidence": confidence}


@pytest.mark.parametrize("report, lines", [
    ({}, ["certification \u2014 release ?", "  0 finding(s): 0 met, 0 not_met, 0 uncertain", "", NONE]),
    ({"release": "1.0",
      "findings": [f("met", "Cd <= 0.30", "cd = 0.29"), f("not_met", "mass < 2000"), f("uncertain", "lamps", "none")],
      "counts": {"met": 1, "not_met": 1, "uncertain": 1}},
     ["certification \u2014 release 1.0", "  3 finding(s): 1 met, 1 not_met, 1 uncertain", "",
      "  [  ok  ] Cd <= 0.30", "          cd = 0.29", "  [ FAIL ] mass < 2000", "  [  ??  ] lamps",
      "          none", "", "  1" + CAVEAT]),
    ({"release": "2", "findings": [f("pass", "odd")], "counts": {"uncertain": 0, "met": 5, "other": 9}},
     ["certification \u2014 release 2", "  1 finding(s): 5 met, 0 not_met, 0 uncertain", "", "  [  ??  ] odd"]),
    ({"release": "3", "findings": [], "counts": {"uncertain": 2}},
     ["certification \u2014 release 3", "  0 finding(s): 0 met, 0 not_met, 2 uncertain", "", NONE, "",
      "  2" + CAVEAT]),
    ({"release": None, "findings": None, "counts": None},
     ["certification \u2014 release None", "  0 finding(s): 0 met, 0 not_met, 0 uncertain", "", NONE]),
    ({"release": "", "findings": [f("met", "a\nb", "   "), f("met", "c", "", "low")]},
     ["certification \u2014 release ", "  2 finding(s): 0 met, 0 not_met, 0 uncertain", "", "  [  ok  ] a", "b",
      "             ", "  [  ok  ] c"]),
    ({"release": 4, "findings": [{"verdict": "met", "requirement": 5, "confidence": "zzz"}],
      "counts": {"met": 1.5}},
     ["certification \u2014 release 4", "  1 finding(s): 1.5 met, 0 not_met, 0 uncertain", "", "  [  ok  ] 5"]),
])
def test_report_text(report, lines):
    text = render_certification(report)
    assert text.split("\n") == lines
    assert not text.endswith("\n") and "zzz" not in text and "high" not in text


@pytest.mark.parametrize("report, error", [
    ({"findings": [{"requirement": "r"}]}, KeyError),
    ({"findings": [{"verdict": "met"}]}, KeyError),
    ({"findings": ["x"]}, TypeError),
    ({"counts": [1]}, AttributeError),
])
def test_malformed_reports_fail_whole(report, error):
    with pytest.raises(error):
        render_certification(report)


def test_a_report_from_an_answer_with_a_broken_escape_renders():
    # A model may cut an emoji in half: "\ud83d" alone decodes to a lone
    # surrogate, and the record must still print what the model wrote.
    from torvel_platform.core.certification import _parse

    findings = _parse('{"findings": [{"requirement": "lamps \\ud83d", "verdict": "met", "evidence": "\\ude00 e"}]}')
    text = render_certification({"release": "1", "findings": findings, "counts": {"met": 1}})
    assert text.split("\n")[3:] == ["  [  ok  ] lamps \ud83d", "          \ude00 e"]
