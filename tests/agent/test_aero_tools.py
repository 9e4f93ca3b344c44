"""The three aero tools against a stand-in platform object and a registry of
solver records held in the test (the real lookups of the solver module)."""

from __future__ import annotations

from decimal import Decimal
from fractions import Fraction

import pytest

from support.case_registry import product, record, solver_records, spec  # noqa: F401
from torvel_platform.agent_tools import aero
from torvel_platform.core import solver
from torvel_platform.core.agent import AgentContext

NO_RUN = "No simulation has been run yet. Call run_simulation first."
NO_AERO_RUN = "No aero simulation has been run yet. Call run_simulation first."
NO_DRAG = "The last aero simulation gave no drag coefficient. Call run_simulation first."
RULE = "=" * 60


class StandIn:
    """The members of the platform object that the tools use, recording
    every call. `results` are handed out by simulate in order."""

    def __init__(self, name="sedan", results=(), evaluation=None, report=None):
        if name is not None:
            self.name = name
        self.results = list(results)
        self.evaluation = evaluation
        self.report = report
        self.calls: list = []

    def set_solver(self, domain, backend="auto"):
        self.calls.append(("set_solver", {"domain": domain, "backend": backend}))
        if backend == "broken":
            raise ValueError("Solver 'broken' is not available locally")
        return {"status": "selected"}

    def simulate(self, domain, **kwargs):
        self.calls.append(("simulate", dict(kwargs, domain=domain)))
        return self.results.pop(0)

    def evaluate_gates(self, *, results):
        self.calls.append(("evaluate_gates", results))
        if isinstance(self.evaluation, Exception):
            raise self.evaluation
        return self.evaluation

    def range_competitiveness(self, cd):
        self.calls.append(("range_competitiveness", cd))
        if isinstance(self.report, Exception):
            raise self.report
        return self.report


@pytest.fixture
def registry(solver_records):
    """alpha declares iterations (1..5000) and tests; beta declares both step
    inputs; gamma none."""
    solver_records["alpha"] = record("Alpha", products={
        "sedan": product({"iterations": spec("int", default=3000, min=1, max=5000), "relax": spec("float")}),
    }, tests={
        "quick": {"description": "q", "parameters": {"iterations": 500, "relax": 0.5}, "products": []},
        "empty": {"description": "e", "parameters": {}, "products": []},
        "other": {"description": "o", "parameters": {}, "products": ["coupe"]},
    })
    solver_records["beta"] = record("Beta", products={
        "sedan": product({"timesteps": spec("int", min=100), "iterations": spec("int")}),
    }, tests={"long": {"description": "l", "parameters": {"timesteps": 500}, "products": []}})
    solver_records["gamma"] = record("Gamma", products={"sedan": product({"relax": spec("float")})})
    return solver_records


@pytest.fixture
def lookups(registry, monkeypatch):
    """The registry functions that the simulation tool called, in order."""
    seen = []
    for name in ("get_solver_inputs", "resolve_test_preset", "validate_solver_override"):
        real = getattr(solver, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            seen.append((_name, args, kwargs))
            return _real(*args, **kwargs)

        monkeypatch.setattr(solver, name, spy)
    return seen


def tools_for(platform, aliases=("alpha", "beta", "gamma")):
    ctx = AgentContext(platform=platform, vname="Alpha GT", vehicle={}, llm=None)
    table = aero.register(ctx, [{"alias": a, "name": a.title()} for a in aliases])
    return ctx, {name: entry["fn"] for name, entry in table.items()}


def run_calls(platform):
    return [c for c in platform.calls if c[0] == "simulate"]


# ---------------------------------------------------------------- run_simulation


SUCCESS = {"status": "success", "solver": "alpha-1.2", "cd": 0.28456, "cl": -0.0312}


def test_default_call_checks_and_runs_the_first_solver(lookups):
    platform = StandIn(results=[dict(SUCCESS)])
    ctx, tools = tools_for(platform)
    text = tools["run_simulation"]()
    assert platform.calls == [("set_solver", {"domain": "aero", "backend": "alpha"}),
                              ("simulate", {"solver": "alpha", "domain": "aero"})]
    assert lookups == []
    assert text == "SIMULATION COMPLETE (solver: alpha-1.2):\n  Cd = 0.284560\n  Cl = -0.031200\n"
    assert ctx.last_aero_result == SUCCESS


@pytest.mark.parametrize("kwargs, overrides, looked_up", [
    ({"steps": 0}, None, []),
    ({"steps": -5}, None, []),
    ({"solver": "alpha", "steps": 2000}, {"iterations": 2000}, ["get_solver_inputs", "validate_solver_override"]),
    ({"solver": "alpha", "steps": 2000.9}, {"iterations": 2000}, ["get_solver_inputs", "validate_solver_override"]),
    # Every kind of number goes through the interpreter's integer conversion.
    ({"solver": "alpha", "steps": Decimal("2000.9")}, {"iterations": 2000},
     ["get_solver_inputs", "validate_solver_override"]),
    ({"solver": "beta", "steps": Fraction(4001, 2)}, {"timesteps": 2000, "iterations": 2000},
     ["get_solver_inputs", "validate_solver_override", "validate_solver_override"]),
    ({"solver": "alpha", "steps": Decimal("-7.5")}, None, []),
    ({"solver": "beta", "steps": 2000}, {"timesteps": 2000, "iterations": 2000},
     ["get_solver_inputs", "validate_solver_override", "validate_solver_override"]),
    ({"solver": "beta", "steps": 2000, "test": "long"}, {"timesteps": 500, "iterations": 2000},
     ["get_solver_inputs", "validate_solver_override", "validate_solver_override", "resolve_test_preset"]),
    ({"test": "quick"}, {"iterations": 500, "relax": 0.5}, ["resolve_test_preset"]),
    ({"test": "empty"}, None, ["resolve_test_preset"]),
])
def test_steps_and_presets_become_overrides(lookups, kwargs, overrides, looked_up):
    platform = StandIn(results=[dict(SUCCESS)])
    _, tools = tools_for(platform)
    assert tools["run_simulation"](**kwargs).startswith("SIMULATION COMPLETE")
    (_, sent), = run_calls(platform)
    expected = {"solver": kwargs.get("solver", "alpha"), "domain": "aero"}
    if overrides is not None:
        expected["overrides"] = overrides
    assert sent == expected
    assert all(type(v) is int for k, v in sent.get("overrides", {}).items() if k in ("timesteps", "iterations"))
    assert [name for name, _, _ in lookups] == looked_up
    for name, args, kw in lookups:
        assert kw == {"product_name": "sedan"}
        if name == "validate_solver_override" and args[1] in ("iterations", "timesteps") and "steps" in kwargs:
            assert args[2] == str(int(kwargs["steps"]))


@pytest.mark.parametrize("kwargs, answer", [
    # Only the offered solvers can be chosen.
    ({"solver": "delta"}, "Simulation error: solver 'delta' is not offered; choose one of: alpha, beta, gamma"),
    ({"solver": "ALPHA"}, "Simulation error: solver 'ALPHA' is not offered; choose one of: alpha, beta, gamma"),
    # A step count must map to a declared step input...
    ({"solver": "gamma", "steps": 2000}, "Simulation error: solver 'gamma' declares no timesteps/iterations input "
                                         "\u2014 cannot honour steps=2000."),
    # ...and fit its bounds.
    ({"steps": 9000}, "Simulation error: Parameter 'iterations' must be <= 5000 (got 9000)"),
    ({"solver": "beta", "steps": 50}, "Simulation error: Parameter 'timesteps' must be >= 100 (got 50)"),
    ({"test": "nope"}, "Simulation error: Unknown test 'nope' for solver 'alpha'. Available: empty, quick"),
    ({"test": "other"}, "Simulation error: Test 'other' is not declared for product 'sedan' by solver 'alpha'. "
                        "Available for this product: empty, quick"),
])
def test_refusals_run_nothing(lookups, kwargs, answer):
    platform = StandIn(results=[dict(SUCCESS)])
    ctx, tools = tools_for(platform)
    ctx.last_aero_result = {"status": "success", "cd": 0.3}
    assert tools["run_simulation"](**kwargs) == answer
    assert run_calls(platform) == []
    assert ctx.last_aero_result == {"status": "success", "cd": 0.3}
    if "not offered" in answer:
        assert platform.calls == [] and lookups == []


def test_a_solver_the_platform_refuses_leaves_the_tool(registry):
    platform = StandIn(results=[dict(SUCCESS)])
    _, tools = tools_for(platform, aliases=("broken",))
    with pytest.raises(ValueError, match="not available locally"):
        tools["run_simulation"]()
    assert run_calls(platform) == []


def test_the_product_name_comes_from_the_platform(lookups):
    platform = StandIn(name=None, results=[dict(SUCCESS)])
    _, tools = tools_for(platform)
    assert tools["run_simulation"](steps=100) == ("Simulation error: solver 'alpha' declares no timesteps/iterations "
                                                  "input \u2014 cannot honour steps=100.")
    assert lookups == [("get_solver_inputs", ("alpha",), {"product_name": ""})]


def test_a_preset_lookup_that_is_not_a_pair_raises(registry, monkeypatch):
    monkeypatch.setattr(solver, "resolve_test_preset", lambda *a, **k: ({}, None, None))
    _, tools = tools_for(StandIn(results=[dict(SUCCESS)]))
    with pytest.raises(ValueError, match="too many values to unpack"):
        tools["run_simulation"](test="quick")


@pytest.mark.parametrize("result, answer", [
    ({"status": "error"}, "Simulation error: unknown"),
    ({"status": "ok", "cd": 0.3}, "Simulation error: unknown"),
    ({"status": "failed", "error": "solver crashed"}, "Simulation error: solver crashed"),
    ({}, "Simulation error: unknown"),
    ({"status": "success"}, "SIMULATION COMPLETE (solver: alpha):\n  Cd = 0.000000\n  Cl = 0.000000\n"),
    ({"status": "success", "solver": "a", "cd": None, "cl": 0.25, "cm_pitch": "0.0125", "converged": False,
      "timesteps_run": 1500, "wall_clock_seconds": 61.27},
     "SIMULATION COMPLETE (solver: a):\n  Cd = 0.000000\n  Cl = 0.250000\n  CmPitch = 0.012500\n"
     "  Converged = False\n  Timesteps run = 1500\n  Wall time = 61.3s\n"),
    ({"status": "success", "cm_pitch": None, "converged": None, "timesteps_run": None, "wall_clock_seconds": None,
      "cd": 1}, "SIMULATION COMPLETE (solver: alpha):\n  Cd = 1.000000\n  Cl = 0.000000\n"),
])
def test_run_results_are_stored_and_summarised(registry, result, answer):
    platform = StandIn(results=[result])
    ctx, tools = tools_for(platform)
    assert tools["run_simulation"]() == answer
    assert ctx.last_aero_result is result


@pytest.mark.parametrize("result, error", [
    (None, AttributeError),
    ({"status": "success", "cd": "0.3"}, ValueError),
    ({"status": "success", "cm_pitch": "steep"}, ValueError),
])
def test_results_that_cannot_be_summarised_raise_after_being_stored(registry, result, error):
    ctx, tools = tools_for(StandIn(results=[result]))
    with pytest.raises(error):
        tools["run_simulation"]()
    assert ctx.last_aero_result is result


@pytest.mark.parametrize("kwargs, text", [
    ({"solver": None}, "Argument 'solver' has incorrect type (expected str, got NoneType)"),
    ({"steps": "100"}, "Argument 'steps' has incorrect type (expected int, got str)"),
    ({"steps": None}, "Argument 'steps' has incorrect type (expected int, got NoneType)"),
    # Texts the interpreter could read as integers are still no numbers, and
    # a complex number has no integer form.
    ({"steps": b"100"}, "Argument 'steps' has incorrect type (expected int, got bytes)"),
    ({"steps": complex(2000, 0)}, "Argument 'steps' has incorrect type (expected int, got complex)"),
    ({"test": 1}, "Argument 'test' has incorrect type (expected str, got int)"),
])
def test_argument_kinds(registry, kwargs, text):
    platform = StandIn()
    _, tools = tools_for(platform)
    with pytest.raises(TypeError) as caught:
        tools["run_simulation"](**kwargs)
    assert str(caught.value) == text and platform.calls == []


def test_positional_call(registry):
    platform = StandIn(results=[dict(SUCCESS)])
    _, tools = tools_for(platform)
    tools["run_simulation"]("beta", 200, "long")
    assert run_calls(platform)[0][1]["overrides"] == {"timesteps": 500, "iterations": 200}


# ---------------------------------------------------------------- assess_aerodynamic_targets


def gate(kpi, status, message=None):
    g = {"kpi": kpi, "status": status}
    if message is not None:
        g["message"] = message
    return g


@pytest.mark.parametrize("gates, lines", [
    ([gate("cd", "PASS"), gate("cl", "FAIL"), gate("cm_pitch", "NOT RUN"), gate("drag_area", "WARN")],
     ["  PASS: cd", "  FAIL: cl", "  SKIP: cm_pitch (not run)", "", "Overall: GATES FAILED"]),
    ([gate("cd", "PASS")] * 3 + [gate("cl", "FAIL", "above 0.1 by 0.02")],
     ["  PASS: cd"] * 3 + ["  FAIL: cl \u2014 above 0.1 by 0.02", "", "Overall: GATES FAILED"]),
    ([gate("cd", "FAIL", "")], ["  FAIL: cd", "", "Overall: GATES FAILED"]),
    ([gate("cd", "WARN"), gate("cl", "SKIPPED", "neutral")], ["", "Overall: ALL PASS"]),
    ([gate("cd", "PASS"), gate("cl", "NOT RUN")], ["  PASS: cd", "  SKIP: cl (not run)", "", "Overall: ALL PASS"]),
    # Nothing passed: the assessment is not a pass.
    ([gate("cd", "NOT RUN"), gate("cl", "NOT RUN")],
     ["  SKIP: cd (not run)", "  SKIP: cl (not run)", "", "Overall: INCOMPLETE"]),
    ([gate("cd", "INCONCLUSIVE"), gate("cl", "NO_TARGET"), gate("x", "SKIPPED")], ["", "Overall: INCOMPLETE"]),
    ([gate("cd", "pass"), gate("cl", "NOT_RUN"), gate("x", "Fail"), {"kpi": "y"}], ["", "Overall: INCOMPLETE"]),
    ([{"status": "PASS"}, {"status": "FAIL", "message": "m"}],
     ["  PASS: ?", "  FAIL: ? \u2014 m", "", "Overall: GATES FAILED"]),
])
def test_gate_report(gates, lines):
    last = {"status": "success", "cd": 0.3}
    platform = StandIn(evaluation={"gates": gates, "all_passed": True, "summary": "x"})
    ctx, tools = tools_for(platform)
    ctx.last_aero_result = last
    assert tools["assess_aerodynamic_targets"]() == "\n".join(["Alpha GT GATE RESULTS:"] + lines)
    (name, results), = platform.calls
    assert name == "evaluate_gates" and list(results) == ["aero"] and results["aero"] is last


@pytest.mark.parametrize("last", [None, {}])
def test_gate_report_without_a_result(last):
    platform = StandIn(evaluation={"gates": [gate("cd", "NOT RUN")]})
    ctx, tools = tools_for(platform)
    ctx.last_aero_result = last
    assert tools["assess_aerodynamic_targets"]() == NO_RUN
    assert platform.calls == []


@pytest.mark.parametrize("evaluation", [{"gates": []}, {"summary": "Baseline"}, {"gates": None}])
def test_no_gates(evaluation):
    ctx, tools = tools_for(StandIn(evaluation=evaluation))
    ctx.last_aero_result = {"status": "success"}
    assert tools["assess_aerodynamic_targets"]() == "No gates to report."


def test_gate_evaluation_errors_leave_the_tool():
    ctx, tools = tools_for(StandIn(evaluation=KeyError("targets")))
    ctx.last_aero_result = {"status": "success"}
    with pytest.raises(KeyError):
        tools["assess_aerodynamic_targets"]()


# ---------------------------------------------------------------- get_range_competitiveness


def range_report(competitors=None, **changes):
    report = {
        "battery_kwh": 77.4, "highway_speed_kmh": 119.988, "crr": 0.009, "aux_power_kw": 0.7, "cd": 0.28456,
        "frontal_area": 2.2, "cda": 0.626032, "mass_kg": 1849.6, "range_km": 412.44,
        "competitors": competitors if competitors is not None else [
            {"name": "Rival", "cd": 0.3, "cda": 0.66, "range_km": 400.04, "delta_km": 12.4},
            {"name": "Other", "cd": 0.25, "cda": 0.55, "range_km": 420.0, "delta_km": -7.6},
            {"name": "Twin", "cd": 0.28, "cda": 0.62, "range_km": 412.2, "delta_km": 0.2},
        ],
        "sensitivity_per_0_01_cd": 5.06, "target_cd": 0.25, "range_at_target_cd": 430.5,
        "segment_verdict": "competitive within segment",
    }
    report.update(changes)
    return report


GOLDEN_RANGE = [
    RULE,
    "Alpha GT RANGE COMPETITIVENESS ANALYSIS",
    RULE,
    "Assumptions: 77.4 kWh battery, 120 km/h highway cruise, Crr=0.009, aux=0.7 kW",
    "",
    "Alpha GT:",
    "   Cd = 0.2846 | Aref = 2.2 m\u00b2 | CdA = 0.626 m\u00b2",
    "   Mass = 1850 kg",
    "   Est. highway range = 412 km",
    "",
    "COMPETITOR COMPARISON:",
    "   Rival: Cd=0.3, CdA=0.660 m\u00b2, range=400 km (\u0394 +12 km vs Alpha GT)",
    "   Other: Cd=0.25, CdA=0.550 m\u00b2, range=420 km (\u0394 -8 km vs Alpha GT)",
    "   Twin: Cd=0.28, CdA=0.620 m\u00b2, range=412 km (\u0394 +0 km vs Alpha GT)",
    "",
    "RANGE IMPACT SENSITIVITY:",
    "   Every 0.01 Cd reduction = ~5.1 km extra range",
    "   Target Cd (0.25) would give: 430 km range",
    "",
    "   CdA segment position: competitive within segment",
    "",
    RULE,
]


@pytest.mark.parametrize("status", ["success", "ok"])
def test_range_report(status):
    platform = StandIn(report=range_report())
    ctx, tools = tools_for(platform)
    ctx.last_aero_result = {"status": status, "cd": 0.28456}
    text = tools["get_range_competitiveness"]()
    assert text.split("\n") == GOLDEN_RANGE and not text.endswith("\n")
    assert platform.calls == [("range_competitiveness", 0.28456)]


def test_range_report_without_competitors():
    ctx, tools = tools_for(StandIn(report=range_report(competitors=[])))
    ctx.last_aero_result = {"status": "success", "cd": 0.3}
    lines = tools["get_range_competitiveness"]().split("\n")
    at = lines.index("COMPETITOR COMPARISON:")
    assert lines[at + 1:at + 3] == ["", "RANGE IMPACT SENSITIVITY:"]


@pytest.mark.parametrize("last, answer", [
    (None, NO_AERO_RUN),
    ({}, NO_AERO_RUN),
    ({"status": "error", "error": "crashed", "cd": 0.3}, NO_DRAG),
    ({"status": "success"}, NO_DRAG),
    ({"status": "success", "cd": None}, NO_DRAG),
    ({"status": "success", "cd": 0}, NO_DRAG),
    ({"status": "SUCCESS", "cd": 0.3}, NO_DRAG),
    ({"cd": 0.3}, NO_DRAG),
])
def test_range_needs_a_drag_coefficient_that_a_run_produced(last, answer):
    platform = StandIn(report=range_report())
    ctx, tools = tools_for(platform)
    ctx.last_aero_result = last
    assert tools["get_range_competitiveness"]() == answer
    assert platform.calls == []


@pytest.mark.parametrize("report, error", [
    (ValueError("Product missing required parameters for the range model: mass"), ValueError),
    (range_report(mass_kg="heavy"), ValueError),
    ({"battery_kwh": 1.0}, KeyError),
])
def test_range_errors_leave_the_tool(report, error):
    ctx, tools = tools_for(StandIn(report=report))
    ctx.last_aero_result = {"status": "success", "cd": 0.3}
    with pytest.raises(error):
        tools["get_range_competitiveness"]()


def test_tools_of_one_context_share_its_last_result(registry):
    platform = StandIn(results=[dict(SUCCESS)], report=range_report(),
                       evaluation={"gates": [gate("cd", "PASS")]})
    ctx, tools = tools_for(platform)
    _, other_tools = tools_for(platform)
    assert tools["get_range_competitiveness"]() == NO_AERO_RUN
    tools["run_simulation"]()
    assert tools["get_range_competitiveness"]().startswith(RULE)
    assert platform.calls[-1] == ("range_competitiveness", 0.28456)
    # A table made for another context sees nothing of this one.
    assert other_tools["assess_aerodynamic_targets"]() == NO_RUN
