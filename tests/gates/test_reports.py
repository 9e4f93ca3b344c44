"""Gate reports: the gate message, the legacy rows of run_gates and assess."""

from __future__ import annotations

import pytest

from torvel_platform.core.kpi_gates import GatesMixin, _gate_message

BASELINE_TEXT = "Baseline \u2014 no targets yet. Results will populate design intent."


def gate(kpi="cd", value=None, status="PASS", **extra):
    return {"kpi": kpi, "value": value, "status": status, **extra}


@pytest.mark.parametrize("g, text", [
    (gate(value=0.281, target_min=0.25, target_max=0.3, target_nominal=0.27),
     "cd=0.2810 range [0.2500, 0.3000] (nominal 0.2700) \u2192 PASS"),
    (gate(value=0.5, target_max=0.3, status="FAIL"), "cd=0.5000 \u2264 0.3000 \u2192 FAIL"),
    (gate(value=12, target_min=10), "cd=12.0000 \u2265 10.0000 \u2192 PASS"),
    (gate(value=-0.00004, target_nominal=1, status="WARN"), "cd=-0.0000 (nominal 1.0000) \u2192 WARN"),
    (gate(value=0.5, target_min=None, target_max=None), "cd=0.5000 \u2192 PASS"),
    (gate(value=0.00005, target_max=0.00015), "cd=0.0001 \u2264 0.0001 \u2192 PASS"),
    (gate(value=0.2, status="INCONCLUSIVE", target_max=0.3), "cd=0.2000 \u2264 0.3000 \u2192 INCONCLUSIVE"),
    (gate(kpi="cl", status="NOT RUN"), "cl: not run"),
    (gate(status="SKIPPED", message="nominal-only target \u2014 no range bounds"),
     "nominal-only target \u2014 no range bounds"),
    (gate(kpi="cl", status="SKIPPED", message=""), "cl: not run"),
    (gate(kpi="cl", status="SKIPPED"), "cl: not run"),
    (gate(kpi="cl", status="NOT RUN", message="why"), "cl: not run"),
])
def test_gate_message(g, text):
    assert _gate_message(g) == text


class GateDict(dict):
    pass


@pytest.mark.parametrize("g, error", [
    ({"kpi": "cd", "status": "PASS"}, KeyError),
    ({"kpi": "cd", "value": 0.2}, KeyError),
    ({"value": 0.2, "status": "PASS"}, KeyError),
    (gate(value=0.2, target_max="0.3"), ValueError),
    (GateDict(gate(value=0.2)), TypeError),
    (None, TypeError),
])
def test_gate_message_failures(g, error):
    with pytest.raises(error):
        _gate_message(g)


def test_gate_message_names_the_argument():
    with pytest.raises(TypeError, match=r"Argument 'g' has incorrect type \(expected dict, got GateDict\)"):
        _gate_message(GateDict(gate(value=0.2)))


ONE_OF_EACH = {
    "directions": dict.fromkeys("abcdef", "minimize"),
    "targets": {"a_min": 0.25, "a_max": 0.30, "b_max": 0.30, "b_nominal": 0.27, "c_max": 0.30,
                "d_max": 0.30, "e_max": 0.30, "f_nominal": 1.0},
    "results": {"x": {"status": "ok", "a": 0.27, "b": 0.29, "c": 0.5},
                "y": {"status": "ok", "converged": False, "d": 0.1}},
}


def test_run_gates_rows(directed):
    p = directed(ONE_OF_EACH["directions"], ONE_OF_EACH["targets"])
    report = p.run_gates(ONE_OF_EACH["results"])
    evaluation = p.evaluate_gates(ONE_OF_EACH["results"])
    assert list(report) == ["gates", "all_passed", "report", "attestation", "coverage"]
    assert report["all_passed"] is False
    assert report["report"] == evaluation["summary"]
    assert report["attestation"] == evaluation["attestation"]
    assert report["coverage"] == evaluation["coverage"]
    assert report["gates"] == [
        {"name": "KPI-A", "passed": True, "domain": "x",
         "message": "a=0.2700 range [0.2500, 0.3000] \u2192 PASS", "status": "PASS"},
        {"name": "KPI-B", "passed": True, "domain": "x",
         "message": "b=0.2900 \u2264 0.3000 (nominal 0.2700) \u2192 WARN", "status": "WARN"},
        {"name": "KPI-C", "passed": False, "domain": "x", "message": "c=0.5000 \u2264 0.3000 \u2192 FAIL",
         "status": "FAIL"},
        {"name": "KPI-D", "passed": None, "domain": "y",
         "message": "d=0.1000 \u2264 0.3000 \u2192 INCONCLUSIVE", "status": "INCONCLUSIVE"},
        {"name": "KPI-E", "passed": None, "domain": "unknown", "message": "e: not run", "status": "NOT RUN"},
        {"name": "KPI-F", "passed": None, "domain": "unknown",
         "message": "nominal-only target \u2014 no range bounds", "status": "SKIPPED"},
    ]
    assert [list(row) for row in report["gates"]] == [["name", "passed", "domain", "message", "status"]] * 6


def test_assess_entries_and_recommendations(directed):
    p = directed(ONE_OF_EACH["directions"], ONE_OF_EACH["targets"])
    p._name = "car9"
    result = p.assess(ONE_OF_EACH["results"])
    assert list(result) == ["product", "overall", "assessment", "recommendations"]
    assert result["product"] == "car9" and result["overall"] == "FAIL"
    assert result["assessment"] == {
        "a": {"value": 0.27, "target_min": 0.25, "target_nominal": None, "target_max": 0.3, "pass": True},
        "b": {"value": 0.29, "target_min": None, "target_nominal": 0.27, "target_max": 0.3, "pass": True},
        "c": {"value": 0.5, "target_min": None, "target_nominal": None, "target_max": 0.3, "pass": False},
        "d": {"value": 0.1, "target_min": None, "target_nominal": None, "target_max": 0.3, "pass": None},
    }
    assert list(result["assessment"]["a"]) == ["value", "target_min", "target_nominal", "target_max", "pass"]
    assert result["recommendations"] == ["c=0.5000 \u2264 0.3000 \u2192 FAIL",
                                         "d=0.1000 \u2264 0.3000 \u2192 INCONCLUSIVE"]


def test_reports_when_everything_passes(directed):
    p = directed({"cd": "minimize"}, {"cd_max": 0.3})
    results = {"aero": {"status": "ok", "cd": 0.2}}
    assert p.assess(results)["overall"] == "PASS" and p.assess(results)["recommendations"] == []
    assert p.run_gates(results=results)["all_passed"] is True


@pytest.mark.parametrize("targets", [None, {}])
def test_reports_without_targets(directed, targets):
    p = directed({}, targets)
    assert p.run_gates() == {
        "gates": [], "all_passed": False, "report": BASELINE_TEXT,
        "attestation": {"declared": 0, "evaluated": 0, "passed": 0, "failed": 0, "inconclusive": 0,
                        "not_run": 0, "skipped": 0},
        "coverage": [],
    }
    assert p.assess() == {"product": "car1", "overall": "FAIL", "assessment": {}, "recommendations": []}


def test_reports_use_the_instances_own_evaluation(host_class):
    seen = []
    gates = [
        {"req_id": "KPI-A", "kpi": "a", "passed": True, "value": 1, "status": "PASS"},
        {"req_id": "KPI-B", "kpi": "b", "passed": None, "value": None, "status": "UNKNOWN"},
        {"req_id": "KPI-C", "kpi": "c", "passed": None, "value": None, "status": "NOT RUN", "domain": "dyn"},
        {"req_id": "KPI-A2", "kpi": "a", "passed": False, "value": 2, "status": "FAIL"},
    ]

    class Custom(host_class, GatesMixin):
        def evaluate_gates(self, **kwargs):
            seen.append(kwargs)
            return {"gates": gates, "all_passed": "yes", "summary": "s", "attestation": {}, "coverage": []}

    results = {"aero": {}}
    report = Custom().run_gates(results)
    assert seen == [{"results": results}] and seen[0]["results"] is results
    assert [(r["name"], r["domain"]) for r in report["gates"]] == [("KPI-A", "aero"), ("KPI-C", "dyn"),
                                                                  ("KPI-A2", "aero")]
    assessed = Custom().assess()
    assert seen[-1] == {"results": None}
    assert assessed["overall"] == "PASS"
    assert assessed["assessment"] == {"a": {"value": 2, "target_min": None, "target_nominal": None,
                                            "target_max": None, "pass": False}}
    assert assessed["recommendations"] == ["a=2.0000 \u2192 FAIL"]


def test_reports_read_evaluations_strictly(host_class):
    class Broken(host_class, GatesMixin):
        def evaluate_gates(self, results=None):
            return {"gates": [{"req_id": "KPI-A", "kpi": "a", "value": None, "status": "NOT RUN"}],
                    "all_passed": False, "summary": "", "attestation": {}, "coverage": []}

    with pytest.raises(KeyError):
        Broken().run_gates()
    assert Broken().assess()["assessment"] == {}
