"""Targets, current values, benchmarks, the text form, diff and range."""

from __future__ import annotations

import math
from pathlib import PurePosixPath

import pytest

from facade_support import AERO, DYN, serve  # noqa: F401
from support.usd_product import build_product
from torvel_platform.core import product_facade, range_estimate
from torvel_platform.core.api import Torvel
from torvel_platform.core.product_facade import ProductFacade


@pytest.fixture
def ev(reg, products):
    """A product ev served in aero (cd, cl) by one solver."""
    serve(reg, "aero_a", {"ev": AERO})
    return lambda spec: Torvel(products / "ev" / "ev.usda", spec)


@pytest.mark.parametrize("spec, expected", [
    ({"target_cd_min": 0.2, "target_cd_max": 0.3}, {"cd_min": 0.2, "cd_max": 0.3, "cd": 0.25}),
    ({"target_cd_min": 0.2, "target_cd_max": 0.3, "target_cd_nominal": 0.22},
     {"cd_min": 0.2, "cd_max": 0.3, "cd_nominal": 0.22, "cd": 0.22}),
    ({"target_cd_min": 0.2, "target_cd_max": 0.3, "target_cd_nominal": 0.22, "target_cd": 0.24},
     {"cd_min": 0.2, "cd_max": 0.3, "cd_nominal": 0.22, "cd": 0.24}),
    ({"target_cd_min": 0.2}, {"cd_min": 0.2}),
    ({"target_cd_max": 0.3, "target_cd_tol": 0.01}, {"cd_max": 0.3, "target_cd_tol": 0.01}),
    ({"target_downforce": 5.0, "target_downforce_tol": 0.5}, {"target_downforce_tol": 0.5}),
    ({"target_cd": "0.3", "target_cl": 1}, {"cd": 0.3, "cl": 1.0}),
    ({"target_downforce": "not a number", "target_cd": 0.3}, {"cd": 0.3}),
    ({"target_cd": None, "target_cd_tol": None, "target_cl": 0.1}, {"cl": 0.1}),
    ({"target_cl_min": 0.1, "target_cl_max": 0.3, "target_cd_max": 0.4, "target_cd_min": 0.2},
     {"cl_min": 0.1, "cl_max": 0.3, "cd_max": 0.4, "cd_min": 0.2, "cl": 0.2, "cd": 0.30000000000000004}),
    ({"cd": 0.31, "mass": 1800, "benchmark_cd": 0.2, "usd_file": "/x", "_design_keys": {"mass"}}, {}),
], ids=["range-midpoint", "nominal", "plain-wins", "lone-bound", "tolerance", "unavailable-kpi",
        "conversion", "unavailable-not-converted", "none-dropped", "synthesised-order", "no-targets"])
def test_targets(ev, spec, expected):
    targets = ev(spec).targets
    assert list(targets.items()) == list(expected.items())
    assert all(type(v) is float for v in targets.values())


def test_target_that_is_not_a_number_raises(ev):
    facade = ev({"target_cd": 0.3, "target_cl": "high"})
    with pytest.raises(ValueError, match="could not convert string to float: 'high'"):
        facade.targets
    with pytest.raises(ValueError):
        repr(facade)
    with pytest.raises(TypeError):
        ev({"target_cd_tol": [1]}).targets


SPEC = {
    "cd": 0.31, "cl": None, "lap_time": 81.5, "mass": 1800, "cd_min": 0.2, "cl_nominal": 0.1, "lap_time_max": 90,
    "target_cd": 0.28, "benchmark_cd": 0.3, "benchmark_range": None, "product_cd": 0.5,
    "usd_file": "/x/ev.usda", "_design_keys": {"mass"},
}


def test_current_and_benchmarks(ev, reg):
    facade = ev(dict(SPEC))
    assert facade.current == {"cd": 0.31}
    assert facade.benchmarks == {"cd": 0.3, "range": None}
    serve(reg, "dyn", {"ev": DYN}, kpis={"lap_time": {"unit": "s", "direction": "minimize"}})
    assert facade.available_domains() == ["aero", "dynamics"]
    assert list(facade.current.items()) == [("cd", 0.31), ("lap_time", 81.5)]


def test_benchmarks_do_not_ask_the_registry(ev, monkeypatch):
    def fail(name):
        raise RuntimeError("registry asked")

    monkeypatch.setattr(product_facade, "get_solvers_for_product", fail)
    assert ev(dict(SPEC)).benchmarks == {"cd": 0.3, "range": None}
    with pytest.raises(RuntimeError, match="registry asked"):
        ev(dict(SPEC)).current


def test_values_follow_the_registry_of_the_moment(ev, reg):
    facade = ev({"cd": 0.31, "target_cd": 0.28, "target_cd_tol": 0.01})
    assert (facade.has_range_competitiveness, facade.targets, facade.current) == (
        True, {"cd": 0.28, "target_cd_tol": 0.01}, {"cd": 0.31})
    assert repr(facade) == "Torvel(ev, cd_target=0.28)"
    reg.remove("aero_a")
    assert facade.available_domains() == []
    assert (facade.has_range_competitiveness, facade.targets, facade.current) == (
        False, {"target_cd_tol": 0.01}, {})
    assert repr(facade) == "Torvel(ev, cd_target=None)"
    serve(reg, "dyn", {"ev": DYN}, kpis={"lap_time": {"unit": "s"}})
    assert facade.has_range_competitiveness is False


@pytest.mark.parametrize("spec, text", [
    ({"target_cd": 0.23}, "Torvel(ev, cd_target=0.23)"),
    ({"target_cd": 1}, "Torvel(ev, cd_target=1.0)"),
    ({"target_cd_min": 0.2, "target_cd_max": 0.3}, "Torvel(ev, cd_target=0.25)"),
    ({}, "Torvel(ev, cd_target=None)"),
])
def test_repr(ev, spec, text):
    assert repr(ev(spec)) == text


def test_diff_with_itself_and_with_another(products, reg):
    a = build_product(products, "ev")
    b = build_product(products, "ev2", layer_attrs={"design_intent": {"torvel:product:length_m": 4.0}},
                      layers=("design_intent",))
    ev, ev2 = Torvel.load("ev"), Torvel.load("ev2")
    same = ev.diff(ev)
    assert same and all(delta == 0 for _, _, delta in same.values())
    assert same["length_m"] == (4.5, 4.5, 0.0)
    assert ev.diff(ev2) == {"length_m": (4.5, 4.0, 0.5)}
    assert a.root.exists() and b.root.exists()
    with pytest.raises(AttributeError):
        ev.diff(object())


@pytest.fixture
def range_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(range_estimate, "range_competitiveness",
                        lambda *args: calls.append(args) or {"range_km": 1.0})
    return calls


@pytest.mark.parametrize("cd, passed", [(0, 0.0), (0.25, 0.25), (True, 1.0)])
def test_range_competitiveness_converts_cd(range_calls, cd, passed):
    vehicle = {"mass": 1800}
    path = PurePosixPath("/x/ev.usda")
    facade = ProductFacade(path, vehicle)
    assert facade.range_competitiveness(cd) == {"range_km": 1.0}
    (args,) = range_calls
    assert args[0] is vehicle and args[1] is path
    assert type(args[2]) is float and args[2] == passed


@pytest.mark.parametrize("cd", ["0.25", None, [0.25]])
def test_range_competitiveness_refuses_what_is_not_a_number(range_calls, cd):
    facade = ProductFacade(PurePosixPath("/x/ev.usda"), {})
    with pytest.raises(TypeError, match=rf"^Argument 'cd' has incorrect type \(expected float, got "
                                        rf"{type(cd).__name__}\)$"):
        facade.range_competitiveness(cd)
    assert range_calls == []


def test_range_competitiveness_of_a_real_product(products, reg):
    build_product(products, "ev", layers=("design_intent",), layer_attrs={"design_intent": {
        "torvel:product:mass": 1800.0, "torvel:product:frontal_area": 2.2, "torvel:target:cd": 0.25}},
        competitors={"rival": {"torvel:current:cd": 0.3, "torvel:product:reference_area_m2": 2.3,
                               "torvel:product:mass": 1900.0}})
    ev = Torvel.load("ev")
    report = ev.range_competitiveness(0.28)
    assert report["cd"] == 0.28 and report["target_cd"] == 0.25
    assert report["range_km"] > 0 and math.isfinite(report["range_km"])
    assert [c["name"] for c in report["competitors"]] == ["rival"]
    bare = Torvel(ev.usd_path, {})
    with pytest.raises(ValueError, match="^Product missing required parameters for the range model: mass, "
                                         "frontal_area, target_cd"):
        bare.range_competitiveness(0.28)
