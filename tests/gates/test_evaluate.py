"""Gate evaluation: range and single targets, result selection, convergence,
attestation, coverage and the faults decided for non-finite values."""

from __future__ import annotations

import copy
import math

import pytest

from torvel_platform.core import kpi_gates
from torvel_platform.core.kpi_gates import GatesMixin, _evaluate_range, _make_gate

NAN = float("nan")
INF = float("inf")
BASELINE = {
    "gates": [],
    "all_passed": False,
    "summary": "Baseline \u2014 no targets yet. Results will populate design intent.",
    "attestation": {"declared": 0, "evaluated": 0, "passed": 0, "failed": 0, "inconclusive": 0,
                    "not_run": 0, "skipped": 0},
    "coverage": [],
}
GATE_KEYS = ["req_id", "domain", "kpi", "passed", "value", "target_min", "target_nominal", "target_max",
             "description", "status"]


def ok(**kpis):
    return {"status": "ok", **kpis}


def only_gate(evaluation):
    assert len(evaluation["gates"]) == 1
    return evaluation["gates"][0]


def bounds(kpi, t_min=None, t_nom=None, t_max=None):
    out = {}
    for suffix, value in (("_min", t_min), ("_nominal", t_nom), ("_max", t_max)):
        if value is not None:
            out[kpi + suffix] = value
    return out


# ---------------------------------------------------------------- range targets

# (kpi, (min, nominal, max), value, status); directions from the served contract:
# cd minimize, range maximize, cl neutral, yaw "sideways", drag "Minimize", lift undeclared.
RANGE_TABLE = [
    ("cd", (0.25, 0.27, 0.30), 0.27, "PASS"),
    ("cd", (0.25, 0.27, 0.30), 0.28, "WARN"),
    ("cd", (0.25, 0.27, 0.30), 0.30, "WARN"),
    ("cd", (0.25, 0.27, 0.30), 0.3000001, "FAIL"),
    ("cd", (0.25, 0.27, 0.30), 0.20, "PASS"),
    ("cd", (0.25, 0.27, None), 0.28, "FAIL"),
    ("cd", (0.25, 0.27, None), 0.27, "PASS"),
    ("cd", (None, None, 0.30), 0.30, "PASS"),
    ("cd", (None, None, 0.30), 0.31, "FAIL"),
    ("range", (10, 12, None), 12, "PASS"),
    ("range", (10, 12, None), 11, "WARN"),
    ("range", (10, 12, None), 10, "WARN"),
    ("range", (10, 12, None), 9.99, "FAIL"),
    ("range", (None, 12, 20), 11, "FAIL"),
    ("range", (None, 12, 20), 12, "PASS"),
    ("range", (None, 12, 20), 25, "PASS"),
    ("cl", (0.25, 0.27, 0.30), 0.29, "PASS"),
    ("cl", (0.25, 0.27, 0.30), 0.25, "PASS"),
    ("cl", (0.25, 0.27, 0.30), 0.30, "PASS"),
    ("cl", (0.25, 0.27, 0.30), 0.20, "FAIL"),
    ("cl", (0.25, 0.27, 0.30), 0.31, "FAIL"),
    ("yaw", (0.25, 0.27, 0.30), 0.26, "PASS"),
    ("yaw", (0.25, 0.27, 0.30), 0.31, "FAIL"),
    ("drag", (0.25, 0.27, 0.30), 0.29, "PASS"),
    ("drag", (None, 0.27, 0.30), 0.31, "FAIL"),
    ("lift", (0.25, None, 0.30), 0.29, "PASS"),
    ("lift", (0.25, None, 0.30), 0.24, "FAIL"),
]


@pytest.mark.parametrize("kpi, limits, value, status", RANGE_TABLE)
def test_range_rule_per_direction(aero_registry, product, kpi, limits, value, status):
    t_min, t_nom, t_max = limits
    gate = only_gate(product(bounds(kpi, *limits)).evaluate_gates({"aero": ok(**{kpi: value})}))
    assert list(gate) == GATE_KEYS
    assert gate["status"] == status
    assert gate["passed"] is (status in ("PASS", "WARN"))
    assert gate["value"] == value and type(gate["value"]) is float
    assert (gate["target_min"], gate["target_nominal"], gate["target_max"]) == (t_min, t_nom, t_max)
    assert gate["domain"] == "aero" and gate["req_id"] == "KPI-" + kpi.upper()


def test_display_name_and_int_bounds(aero_registry, product):
    gate = only_gate(product({"cd_min": 0, "cd_max": 1}).evaluate_gates({"aero": ok(cd=0.5)}))
    assert gate["description"] == "Drag coefficient"
    assert type(gate["target_min"]) is float and type(gate["target_max"]) is float
    gate = only_gate(product({"cl_max": 1}).evaluate_gates({"aero": ok(cl=0.5)}))
    assert gate["description"] == "cl"


def test_nominal_only_range_is_skipped_after_the_verdict(aero_registry, product):
    evaluation = product({"cd_nominal": 0.27, "cl_max": 1.0}).evaluate_gates({"aero": ok(cd=0.1, cl=0.5)})
    cd, cl = evaluation["gates"]
    assert cd["kpi"] == "cd" and cd["status"] == "SKIPPED" and cd["value"] is None and cd["domain"] == "unknown"
    assert cd["message"] == "nominal-only target \u2014 no range bounds"
    assert cd["target_nominal"] == 0.27 and cd["target_min"] is None
    assert list(cd) == GATE_KEYS + ["message"]
    assert cl["status"] == "PASS" and "message" not in cl
    assert evaluation["all_passed"] is True


# ---------------------------------------------------------------- single targets

# (kpi, value, status, (min, nominal, max)); target 0.28. Only the exact texts
# "minimize" and "maximize" judge a single target; any other direction skips it.
SINGLE_TABLE = [
    ("cd", 0.28, "PASS", (None, 0.28, 0.28)),
    ("cd", 0.29, "FAIL", (None, 0.28, 0.28)),
    ("range", 0.28, "PASS", (0.28, 0.28, None)),
    ("range", 0.27, "FAIL", (0.28, 0.28, None)),
    ("cl", 0.99, "SKIPPED", (None, None, None)),
    ("yaw", 0.99, "SKIPPED", (None, None, None)),
    ("drag", 0.99, "SKIPPED", (None, None, None)),
    ("lift", 0.99, "SKIPPED", (None, None, None)),
]


@pytest.mark.parametrize("kpi, value, status, limits", SINGLE_TABLE)
def test_single_target_per_direction(aero_registry, product, kpi, value, status, limits):
    p = product({"cd": 0.3}, {f"target_{kpi}": 0.28})
    gate = only_gate(p.evaluate_gates({"aero": ok(**{kpi: value})}))
    assert gate["status"] == status
    assert (gate["target_min"], gate["target_nominal"], gate["target_max"]) == limits
    if status == "SKIPPED":
        assert (gate["passed"], gate["value"], gate["domain"]) == (None, None, "unknown")
        assert gate["message"] == "neutral KPI \u2014 reported, not gated"
    else:
        assert gate["passed"] is (status == "PASS") and gate["value"] == value and gate["domain"] == "aero"


def test_single_target_with_null_direction_is_skipped(registry, product):
    registry.serve("svc", ("aero",), {"n": {"direction": None}})
    gate = only_gate(product({"x": 1.0}, {"target_n": 0.28}).evaluate_gates({"aero": ok(n=5.0)}))
    assert gate["status"] == "SKIPPED" and gate["passed"] is None


@pytest.mark.parametrize("kpi", ["cd", "cl", "lift"])
def test_single_target_without_result_is_not_run(aero_registry, product, kpi):
    gate = only_gate(product({"x": 1.0}, {f"target_{kpi}": 0.28}).evaluate_gates({"aero": ok(other=1.0)}))
    assert gate["status"] == "NOT RUN" and gate["domain"] == "unknown" and gate["value"] is None
    assert (gate["target_min"], gate["target_nominal"], gate["target_max"]) == (None, None, None)


def test_single_value_scan(directed):
    vehicle = {
        "torvel_target_cd": 0.3,
        "torvel_target_src_cl": 1.0,
        "target_yaw": "0.5",
        "target_cd_min": 0.1,
        "target_range": 999.0,
        "target_drag_tol": 0.1,
        "target_drag_tolerance": 0.2,
        "target_lift": True,
        "target_": 5.0,
        "mass": 1800,
        "torvel_target_h": 2,
        "target_h": 3,
        "target_n": None,
        "usd_file": "/x.usda",
        "_design_keys": {"mass"},
    }
    p = directed({"cd": "minimize", "h": "maximize", "lift": "minimize", "range": "maximize"},
                 {"range_min": 400.0, "drag": 1.0}, vehicle)
    evaluation = p.evaluate_gates({"aero": ok(cd=0.3, h=3, lift=1.0, range=500, cl=1, yaw=1, drag=1)})
    gates = {g["kpi"]: g for g in evaluation["gates"]}
    assert list(gates) == ["cd", "h", "lift", "range"]
    assert (gates["cd"]["target_max"], gates["cd"]["status"]) == (0.3, "PASS")
    assert (gates["h"]["target_min"], gates["h"]["status"]) == (3.0, "PASS")
    assert (gates["lift"]["target_max"], gates["lift"]["status"]) == (1.0, "PASS")
    assert (gates["range"]["target_min"], gates["range"]["status"]) == (400.0, "PASS")
    assert p.direction_calls == 1


# ---------------------------------------------------------------- result selection

def test_result_selection_sorted_exact_status_first_wins(directed, monkeypatch):
    calls = []
    real = kpi_gates._get_kpi

    def recording(result, key):
        calls.append((result.get("tag"), key))
        return real(result, key)

    monkeypatch.setattr(kpi_gates, "_get_kpi", recording)
    results = {
        "b": {"status": "ok", "tag": "b", "cd": 0.2},
        "a": {"status": "success", "tag": "a", "cd": 0.31},
        "0err": {"status": "error", "tag": "err", "cd": 0.1},
        "0cap": {"status": "Success", "tag": "cap", "cd": 0.1},
        "0none": None,
        "0empty": {},
        "0nostat": {"tag": "nostat", "cd": 0.1},
    }
    p = directed({"cd": "minimize"}, {"cd_max": 0.3})
    gate = only_gate(p.evaluate_gates(results))
    assert (gate["domain"], gate["value"], gate["status"]) == ("a", 0.31, "FAIL")
    assert calls == [("a", "cd")]

    calls.clear()
    del results["a"]["cd"]
    gate = only_gate(p.evaluate_gates(results))
    assert (gate["domain"], gate["value"], gate["status"]) == ("b", 0.2, "PASS")
    assert calls == [("a", "cd"), ("b", "cd")]


def test_kpi_lookup_is_the_hosts_case_insensitive_one(directed):
    gate = only_gate(directed({"cd": "minimize"}, {"cd_max": 0.3}).evaluate_gates({"aero": ok(CD=0.2)}))
    assert gate["status"] == "PASS"


@pytest.mark.parametrize("converged, judged", [
    ("no", False), ("false", False), ("0", False), ("partial", False), ("NO", False), ("", False),
    (False, False), (0, False), (None, False), ([], False),
    ("yes", True), ("YES", True), ("True", True), ("1", True), ("Converged", True),
    (True, True), (1, True), (["x"], True), ("<absent>", True),
])
def test_convergence(directed, converged, judged):
    result = ok(cd=0.2)
    if converged != "<absent>":
        result["converged"] = converged
    gate = only_gate(directed({"cd": "minimize"}, {"cd_max": 0.3}).evaluate_gates({"aero": result}))
    if judged:
        assert (gate["status"], gate["passed"]) == ("PASS", True)
    else:
        assert (gate["status"], gate["passed"], gate["value"], gate["domain"]) == ("INCONCLUSIVE", None, 0.2, "aero")


def test_inconclusive_comes_before_the_direction(directed):
    p = directed({}, {"x": 1.0}, {"target_cd": 0.3})
    gate = only_gate(p.evaluate_gates({"aero": ok(cd=0.2, converged="no")}))
    assert gate["status"] == "INCONCLUSIVE"


# ---------------------------------------------------------------- verdict, counts, coverage

def test_attestation_and_coverage_for_one_gate_of_each_status(directed):
    targets = {"a_min": 0.25, "a_max": 0.30, "b_max": 0.30, "b_nominal": 0.27, "c_max": 0.30,
               "d_max": 0.30, "e_max": 0.30, "f_nominal": 1.0}
    results = {"x": ok(a=0.27, b=0.29, c=0.5), "y": {"status": "ok", "converged": False, "d": 0.1}}
    p = directed(dict.fromkeys("abcdef", "minimize"), targets)
    evaluation = p.evaluate_gates(results)
    assert list(evaluation) == ["gates", "all_passed", "summary", "attestation", "coverage"]
    assert [(g["kpi"], g["status"]) for g in evaluation["gates"]] == [
        ("a", "PASS"), ("b", "WARN"), ("c", "FAIL"), ("d", "INCONCLUSIVE"), ("e", "NOT RUN"), ("f", "SKIPPED")]
    assert evaluation["attestation"] == {"declared": 6, "evaluated": 4, "passed": 2, "failed": 1,
                                         "inconclusive": 1, "not_run": 1, "skipped": 1}
    assert list(evaluation["attestation"]) == list(BASELINE["attestation"])
    assert evaluation["summary"] == "2 passed, 1 failed, 1 inconclusive, 1 not run, 1 skipped (6 declared)"
    assert evaluation["all_passed"] is False
    assert evaluation["coverage"] == [
        {"kpi": "a", "status": "PASS", "reason": ""},
        {"kpi": "b", "status": "WARN", "reason": ""},
        {"kpi": "c", "status": "FAIL", "reason": ""},
        {"kpi": "d", "status": "INCONCLUSIVE", "reason": "run not converged \u2014 results not gateable"},
        {"kpi": "e", "status": "NOT RUN", "reason": "no matching KPI in solver results"},
        {"kpi": "f", "status": "SKIPPED", "reason": "nominal-only target \u2014 no range bounds"},
    ]
    assert [list(c) for c in evaluation["coverage"]] == [["kpi", "status", "reason"]] * 6
    assert evaluation["gates"][3]["domain"] == "y"


@pytest.mark.parametrize("values, expected", [
    ({"a": 0.2}, True),                     # PASS + NOT RUN
    ({"a": 0.29, "b": 0.29}, True),         # WARN only
    ({}, False),                            # NOT RUN only (and a SKIPPED)
    ({"a": 0.2, "b": 0.5}, False),          # a FAIL
    ({"c": 0.5}, False),                    # INCONCLUSIVE + NOT RUN
])
def test_all_passed(directed, values, expected):
    targets = {"a_max": 0.3, "a_nominal": 0.28, "b_max": 0.3, "b_nominal": 0.28, "c_max": 0.3, "z_nominal": 1}
    results = {"aero": ok(**{k: v for k, v in values.items() if k != "c"})}
    if "c" in values:
        results["dyn"] = {"status": "ok", "converged": "no", "c": values["c"]}
    evaluation = directed({"a": "minimize", "b": "minimize"}, targets).evaluate_gates(results)
    assert evaluation["all_passed"] is expected


def test_skipped_gates_sort_among_the_others(directed):
    targets = {"a_nominal": 1.0, "drag_area_max": 1.0, "zeta_nominal": 2.0}
    evaluation = directed({}, targets).evaluate_gates({"aero": ok(drag_area=0.5)})
    assert [g["kpi"] for g in evaluation["gates"]] == ["a", "drag_area", "zeta"]
    assert evaluation["gates"][1]["req_id"] == "KPI-DRAG_AREA"


@pytest.mark.parametrize("targets", [None, {}])
def test_no_targets_is_the_baseline(directed, targets):
    p = directed(AssertionError("directions read"), targets, {"target_cd": 0.3})
    p._vehicle = None  # not read either
    evaluation = p.evaluate_gates({"aero": ok(cd=0.2)})
    assert evaluation == BASELINE and list(evaluation) == list(BASELINE)
    assert p.direction_calls == 0
    assert p.evaluate_gates() is not p.evaluate_gates()


def test_plain_target_keys_declare_nothing(directed):
    evaluation = directed({}, {"cd": 0.28, "target_cd_tol": 0.01}).evaluate_gates({"aero": ok(cd=0.5)})
    assert evaluation["gates"] == [] and evaluation["coverage"] == [] and evaluation["all_passed"] is False
    assert evaluation["summary"] == "0 passed, 0 failed, 0 inconclusive, 0 not run, 0 skipped (0 declared)"


@pytest.mark.parametrize("results", [None, {}])
def test_without_results_everything_is_not_run_or_skipped(directed, results):
    p = directed({"cd": "minimize"}, {"cd_max": 0.3, "cl_nominal": 1.0}, {"target_h": 2.0})
    evaluation = p.evaluate_gates(results)
    assert [(g["kpi"], g["status"], g["domain"]) for g in evaluation["gates"]] == [
        ("cd", "NOT RUN", "unknown"), ("cl", "SKIPPED", "unknown"), ("h", "NOT RUN", "unknown")]
    assert evaluation["all_passed"] is False


def test_arguments_and_instance_are_left_alone(directed):
    targets = {"cd_max": 0.3}
    vehicle = {"target_cl": 1.0}
    results = {"aero": ok(cd=0.2, cl=2.0)}
    saved = copy.deepcopy((targets, vehicle, results))
    p = directed({"cd": "minimize", "cl": "maximize"}, targets, vehicle)
    p.evaluate_gates(results)
    assert (targets, vehicle, results) == saved


# ---------------------------------------------------------------- failures

class MyDict(dict):
    pass


@pytest.mark.parametrize("bad, given", [(MyDict(), "MyDict"), ([], "list"), ("aero", "str")])
def test_results_type_checked_before_anything_is_read(host_class, bad, given):
    class Strict(host_class, GatesMixin):
        @property
        def targets(self):
            raise AssertionError("targets read")

    for call in ("evaluate_gates", "run_gates", "assess"):
        with pytest.raises(TypeError, match=rf"Argument 'results' has incorrect type \(expected dict, got {given}\)"):
            getattr(Strict(), call)(bad)


@pytest.mark.parametrize("results, error", [
    ({"aero": ok(cd="n/a")}, ValueError),
    ({"aero": ok(cd=[0.2])}, TypeError),
    ({1: ok(cd=0.2), "a": ok(cd=0.2)}, TypeError),
    ({1: ok(cd=0.2)}, TypeError),
    ({"aero": [1, 2]}, AttributeError),
])
def test_bad_results_raise(directed, results, error):
    with pytest.raises(error):
        directed({"cd": "minimize"}, {"cd_max": 0.3}).evaluate_gates(results)


def test_value_given_as_text_is_judged_as_its_number(directed):
    gate = only_gate(directed({"cd": "minimize"}, {"cd_max": 0.3}).evaluate_gates({"aero": ok(cd="0.31")}))
    assert (gate["value"], gate["status"]) == (0.31, "FAIL")


def test_missing_instance_attributes(host_class, directed):
    p = directed({}, {"cd_max": 0.3})
    p._vehicle = None
    with pytest.raises(AttributeError):
        p.evaluate_gates()

    class NoVehicle(GatesMixin):
        targets = {"cd_max": 0.3}

    with pytest.raises(AttributeError):
        NoVehicle().evaluate_gates()


# ---------------------------------------------------------------- values that are not finite

@pytest.mark.parametrize("directions, targets, vehicle, value", [
    ({"cd": "minimize"}, {"cd_max": 0.3}, {}, NAN),
    ({"cd": "minimize"}, {"cd_max": 0.3}, {}, -INF),
    ({"cd": "maximize"}, {"cd_min": 10}, {}, INF),
    ({"cd": "maximize"}, {"cd_min": 10}, {}, NAN),
    ({"cd": "neutral"}, {"cd_min": 0.25, "cd_max": 0.3}, {}, NAN),
    ({}, {"cd_min": 0.25, "cd_max": 0.3}, {}, "nan"),
    ({"cd": "minimize"}, {"cd_max": NAN}, {}, 0.2),
    ({"cd": "minimize"}, {"cd_max": 0.3, "cd_nominal": NAN}, {}, 0.2),
    ({"cd": "minimize"}, {"cd_min": 0.1, "cd_nominal": NAN}, {}, 0.2),
    ({"cd": "maximize"}, {"cd_min": NAN}, {}, 0.2),
    ({"cd": "maximize"}, {"cd_min": 0.1, "cd_nominal": NAN}, {}, 0.2),
    ({"cd": "neutral"}, {"cd_min": NAN, "cd_max": 1.0}, {}, 0.2),
    ({"cd": "neutral"}, {"cd_min": 0.1, "cd_max": NAN}, {}, 0.2),
    ({"cd": "minimize"}, {"x": 1.0}, {"target_cd": 0.3}, NAN),
    ({"cd": "maximize"}, {"x": 1.0}, {"target_cd": 0.3}, INF),
    ({"cd": "minimize"}, {"x": 1.0}, {"target_cd": NAN}, 0.2),
    ({"cd": "maximize"}, {"x": 1.0}, {"target_cd": NAN}, 0.2),
])
def test_a_value_or_target_that_is_not_a_number_fails(directed, directions, targets, vehicle, value):
    evaluation = directed(directions, targets, vehicle).evaluate_gates({"aero": ok(cd=value)})
    gate = only_gate(evaluation)
    assert (gate["status"], gate["passed"], gate["domain"]) == ("FAIL", False, "aero")
    expected = float(value)
    assert gate["value"] == expected or (math.isnan(gate["value"]) and math.isnan(expected))
    assert evaluation["all_passed"] is False and evaluation["attestation"]["failed"] == 1


def test_infinite_bounds_still_judge(directed):
    gate = only_gate(directed({"cd": "minimize"}, {"cd_max": INF}).evaluate_gates({"aero": ok(cd=1e300)}))
    assert gate["status"] == "PASS"
    gate = only_gate(directed({"cd": "maximize"}, {"x": 1.0}, {"target_cd": -INF})
                     .evaluate_gates({"aero": ok(cd=0.0)}))
    assert gate["status"] == "PASS"


def test_non_finite_values_outside_the_rules(directed):
    neutral = only_gate(directed({}, {"x": 1.0}, {"target_cd": 0.3}).evaluate_gates({"aero": ok(cd=NAN)}))
    assert neutral["status"] == "SKIPPED"
    unconverged = only_gate(directed({"cd": "minimize"}, {"cd_max": 0.3})
                            .evaluate_gates({"aero": ok(cd=NAN, converged=False)}))
    assert unconverged["status"] == "INCONCLUSIVE" and math.isnan(unconverged["value"])


# ---------------------------------------------------------------- module functions

@pytest.mark.parametrize("args, expected", [
    ((NAN, 0.25, None, 0.3, "neutral"), (False, "FAIL")),
    ((NAN, None, 0.27, 0.3, "minimize"), (False, "FAIL")),
    ((INF, 0.25, None, None, "maximize"), (False, "FAIL")),
    ((0.2, None, 0.27, None, "minimize"), (False, "NO_TARGET")),
    ((NAN, None, None, None, "minimize"), (False, "NO_TARGET")),
    ((0.28, 0.25, 0.27, 0.30, "minimize"), (True, "WARN")),
    ((0.28, 0.25, 0.27, 0.30, "Minimize"), (True, "PASS")),
    ((0.28, 0.25, 0.27, 0.30, None), (True, "PASS")),
    ((11, 10, 12, None, "maximize"), (True, "WARN")),
    ((True, 0, None, 1, "neutral"), (True, "PASS")),
])
def test_evaluate_range(args, expected):
    result = _evaluate_range(*args)
    assert result == expected and type(result) is tuple


@pytest.mark.parametrize("args, name", [
    (("0.2", None, None, 0.3, "minimize"), "value"),
    ((None, None, None, 0.3, "minimize"), "value"),
    ((0.2, "0.1", None, 0.3, "minimize"), "t_min"),
    ((0.2, None, [1], 0.3, "minimize"), "t_nom"),
    ((0.2, None, None, "0.3", "minimize"), "t_max"),
])
def test_evaluate_range_refuses_non_numbers(args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        _evaluate_range(*args)


def test_make_gate(aero_registry):
    gate = _make_gate("cd", "aero", 1, True, t_min=0, t_max=2)
    assert gate == {"req_id": "KPI-CD", "domain": "aero", "kpi": "cd", "passed": True, "value": 1.0,
                    "target_min": 0.0, "target_nominal": None, "target_max": 2.0,
                    "description": "Drag coefficient", "status": "UNKNOWN"}
    assert type(gate["value"]) is float and type(gate["target_min"]) is float
    assert "message" not in _make_gate("x", "d", None, None, message="")
    assert _make_gate("x", "d", None, None, message="why")["message"] == "why"
    assert _make_gate("drag_area", "d", None, None, status="SKIPPED")["req_id"] == "KPI-DRAG_AREA"


@pytest.mark.parametrize("args, kwargs, name", [
    ((1, "d", None, None), {}, "kpi_key"),
    (("x", None, None, None), {}, "domain"),
    (("x", "d", "0.5", None), {}, "value"),
    (("x", "d", None, 1), {}, "passed"),
    (("x", "d", None, None), {"t_min": "1"}, "t_min"),
    (("x", "d", None, None), {"t_nom": []}, "t_nom"),
    (("x", "d", None, None), {"t_max": "1"}, "t_max"),
    (("x", "d", None, None), {"status": None}, "status"),
    (("x", "d", None, None), {"message": 3}, "message"),
])
def test_make_gate_refuses_wrong_types(args, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        _make_gate(*args, **kwargs)


@pytest.mark.parametrize("gate, reason", [
    ({"status": "SKIPPED", "message": "why"}, "why"),
    ({"status": "SKIPPED", "message": ""}, "skipped"),
    ({"status": "SKIPPED"}, "skipped"),
    ({"status": "NOT RUN"}, "no matching KPI in solver results"),
    ({"status": "INCONCLUSIVE"}, "run not converged \u2014 results not gateable"),
    ({"status": "PASS", "message": "x"}, ""),
    ({"status": "WARN"}, ""),
    ({"status": "FAIL"}, ""),
])
def test_coverage_reason(gate, reason):
    assert kpi_gates._coverage_reason(gate) == reason
