"""The driving-range competitiveness model on real USD products."""

from __future__ import annotations

import math

import pytest
from pxr import Usd

from support.usd_product import build_product, typed
from torvel_platform.core import range_estimate
from torvel_platform.core.product_stage import load_product
from torvel_platform.core.range_estimate import _read_double, _segment_verdict, range_competitiveness

NAN = float("nan")
INF = float("inf")
BASE = {"torvel:product:mass": 1800, "torvel:product:frontal_area": 2.2, "torvel:target:cd": 0.25}
RIVAL = {"torvel:current:cd": 0.28, "torvel:product:reference_area_m2": 2.3, "torvel:product:mass": 2000}
REPORT_KEYS = ["product", "cd", "cda", "range_km", "battery_kwh", "crr", "aux_power_kw", "highway_speed_kmh",
               "segment_verdict", "mass_kg", "frontal_area", "competitors", "sensitivity_per_0_01_cd",
               "range_at_target_cd", "target_cd"]
MISSING = ("Product missing required parameters for the range model: {} \u2014 set them with set-param "
           "(e.g. set-param mass=1800 frontal_area=2.2)")


@pytest.fixture
def make(tmp_path):
    """make(root_attrs, competitors) -> (ProductSpec, root path) of a new product."""
    count = iter(range(1000))

    def build(attrs=None, competitors=None, **kw):
        product = build_product(tmp_path / "products", f"car{next(count)}", layers=(),
                                root_attrs={**BASE, **(attrs or {})}, competitors=competitors, **kw)
        return load_product(str(product.root)), product.root

    return build


def reference_range(cda, m, crr=0.009, batt=100.0, rho=1.225, v=33.33, eta=0.85, aux=0.7):
    """The model's formula, written out for the comparisons."""
    aero = 0.5 * rho * cda * v ** 2
    rolling = crr * m * 9.81
    power_kw = (aero + rolling) * v / (eta * 1000) + aux
    per_km = power_kw / (v * 3.6)
    return batt / per_km if per_km > 0 else 0


def test_worked_example(make):
    spec, root = make()
    report = range_competitiveness(spec, root, 0.30)
    assert report == {
        "product": "Vehicle", "cd": 0.3, "cda": 0.66, "range_km": 488.9, "battery_kwh": 100.0, "crr": 0.009,
        "aux_power_kw": 0.7, "highway_speed_kmh": 120.0, "segment_verdict": "competitive within segment",
        "mass_kg": 1800, "frontal_area": 2.2, "competitors": [], "sensitivity_per_0_01_cd": 12.0,
        "range_at_target_cd": 555.3, "target_cd": 0.25,
    }
    assert list(report) == REPORT_KEYS and type(report) is dict
    assert type(report["mass_kg"]) is int
    for key in ("cd", "cda", "range_km", "battery_kwh", "crr", "aux_power_kw", "highway_speed_kmh",
                "sensitivity_per_0_01_cd", "range_at_target_cd"):
        assert type(report[key]) is float, key


def test_competitor_entry(make):
    spec, root = make(competitors={"rival": RIVAL})
    report = range_competitiveness(spec, str(root), 0.3)
    assert report["competitors"] == [{"name": "rival", "cd": 0.28, "cda": 0.644, "range_km": 469.2,
                                      "delta_km": 19.8}]
    assert list(report["competitors"][0]) == ["name", "cd", "cda", "range_km", "delta_km"]
    assert (report["range_km"], report["sensitivity_per_0_01_cd"], report["range_at_target_cd"]) == \
        (488.9, 12.0, 555.3)
    own = reference_range(0.3 * 2.2, 1800)
    theirs = reference_range(0.28 * 2.3, 2000, crr=0.01)
    assert report["competitors"][0]["delta_km"] == round(own - theirs, 1)


@pytest.mark.parametrize("attrs, crr, range_km", [
    ({"rollingResistance": 0.011}, 0.011, 462.8),
    ({"rollingResistance": 0.011, "torvel:product:rolling_resistance": 0.009}, 0.009, 488.9),
    ({}, 0.009, 488.9),
    ({"rollingResistance": typed(None, "Double")}, 0.009, 488.9),
])
def test_rolling_resistance_sources(make, attrs, crr, range_km):
    spec, root = make(attrs)
    report = range_competitiveness(spec, root, 0.3)
    assert (report["crr"], report["range_km"]) == (crr, range_km)


def test_product_parameters_from_attributes(make):
    attrs = {"batteryCapacity": 80.0, "torvel:product:air_density_kgm3": 1.2,
             "torvel:product:highway_speed_mps": 30, "torvel:product:drivetrain_efficiency": 0.9,
             "torvel:product:auxiliary_power_kw": typed("1.5", "String"), "torvel:product:name": "Aurora"}
    competitors = {"b": {**RIVAL, "torvel:product:rolling_resistance": 0.012,
                         "torvel:product:battery_capacity_kwh": 90.0, "torvel:product:name": "Bolt"}}
    spec, root = make(attrs, competitors)
    report = range_competitiveness(spec, root, 0.3)
    conditions = {"rho": 1.2, "v": 30.0, "eta": 0.9, "aux": 1.5}
    own = reference_range(0.3 * 2.2, 1800, batt=80.0, **conditions)
    theirs = reference_range(0.28 * 2.3, 2000, crr=0.012, batt=90.0, **conditions)
    assert report["product"] == "Aurora"
    assert (report["battery_kwh"], report["aux_power_kw"], report["highway_speed_kmh"]) == (80.0, 1.5, 108.0)
    assert report["range_km"] == round(own, 1)
    assert report["competitors"] == [{"name": "Bolt", "cd": 0.28, "cda": 0.644, "range_km": round(theirs, 1),
                                      "delta_km": round(own - theirs, 1)}]
    assert report["range_at_target_cd"] == round(reference_range(0.25 * 2.2, 1800, batt=80.0, **conditions), 1)


def test_namespaced_battery_wins_over_the_legacy_one(make):
    spec, root = make({"batteryCapacity": 80.0, "torvel:product:battery_capacity_kwh": 60.0})
    assert range_competitiveness(spec, root, 0.3)["battery_kwh"] == 60.0


@pytest.mark.parametrize("vehicle, missing", [
    ({"frontal_area": 2.2, "target_cd": 0}, "mass, target_cd"),
    ({}, "mass, frontal_area, target_cd"),
    ({"mass": None, "frontal_area": "", "target_cd": 0.0}, "mass, frontal_area, target_cd"),
    ({"mass": 1800, "frontal_area": 0, "target_cd": 0.25}, "frontal_area"),
])
def test_missing_parameters_are_refused_before_the_file_is_opened(tmp_path, vehicle, missing):
    with pytest.raises(ValueError) as info:
        range_competitiveness(vehicle, tmp_path / "absent.usda", 0.3)
    assert str(info.value) == MISSING.format(missing)


@pytest.mark.parametrize("key", ["cd", "mass", "frontal_area", "target_cd"])
@pytest.mark.parametrize("bad", [NAN, INF, -INF])
def test_inputs_that_are_not_finite_are_refused(tmp_path, key, bad):
    vehicle = {"mass": 1800, "frontal_area": 2.2, "target_cd": 0.25}
    cd = 0.3
    if key == "cd":
        cd = bad
    else:
        vehicle[key] = bad
    with pytest.raises(ValueError, match=f"'{key}' is not a finite number"):
        range_competitiveness(vehicle, tmp_path / "absent.usda", cd)


@pytest.mark.parametrize("cda, verdict", [
    (0.85, "competitive within segment"),
    (0.9, "above segment average \u2014 moderate range disadvantage"),
    (0.9000001, "significantly above segment \u2014 major range penalty vs competitors"),
    (0.8500001, "above segment average \u2014 moderate range disadvantage"),
    (NAN, "competitive within segment"),
    (1, "significantly above segment \u2014 major range penalty vs competitors"),
])
def test_segment_verdict(make, cda, verdict):
    assert _segment_verdict(cda) == verdict
    if not math.isnan(cda):
        spec, root = make({"torvel:product:frontal_area": 1.0})
        assert range_competitiveness(spec, root, cda)["segment_verdict"] == verdict


def test_segment_thresholds_are_read_from_the_module(monkeypatch):
    monkeypatch.setattr(range_estimate, "_SEGMENT_CDA_MAJOR", 0.5)
    assert _segment_verdict(0.6).startswith("significantly above")


def test_competitor_reads_and_skips(make):
    competitors = {
        "listed": RIVAL,
        "no_cd": {k: v for k, v in RIVAL.items() if k != "torvel:current:cd"},
        "zero_area": {**RIVAL, "torvel:product:reference_area_m2": 0.0},
        "no_mass": {k: v for k, v in RIVAL.items() if k != "torvel:product:mass"},
        "valueless_mass": {**RIVAL, "torvel:product:mass": typed(None, "Double")},
        "nan_cd": {**RIVAL, "torvel:current:cd": NAN},
        "nan_area": {**RIVAL, "torvel:product:reference_area_m2": NAN},
        "nan_mass": {**RIVAL, "torvel:product:mass": NAN},
        "named": {**RIVAL, "torvel:product:name": "Rival GT"},
        "valueless_name": {**RIVAL, "torvel:product:name": typed(None, "String")},
    }
    spec, root = make(competitors=competitors)
    entries = range_competitiveness(spec, root, 0.3)["competitors"]
    assert [e["name"] for e in entries] == ["listed", "Rival GT", None]
    assert all(e["range_km"] == 469.2 for e in entries)


def test_competitors_share_the_products_conditions_and_keep_stored_types(make):
    spec, root = make({"torvel:product:auxiliary_power_kw": -100.0},
                      {"rival": {**RIVAL, "torvel:product:mass": 2000}})
    report = range_competitiveness(spec, root, 0.3)
    assert report["range_km"] == 0 and type(report["range_km"]) is int
    assert report["sensitivity_per_0_01_cd"] == 0 and report["range_at_target_cd"] == 0
    assert report["competitors"] == [{"name": "rival", "cd": 0.28, "cda": 0.644, "range_km": 0, "delta_km": 0}]
    assert type(report["competitors"][0]["delta_km"]) is int


def test_empty_competitors_group(make):
    spec, root = make(competitors={})
    assert range_competitiveness(spec, root, 0.3)["competitors"] == []


def test_bad_value_on_a_skipped_competitor_still_fails(make):
    spec, root = make(competitors={"broken": {"torvel:product:rolling_resistance": "fast"}})
    with pytest.raises(ValueError):
        range_competitiveness(spec, root, 0.3)


@pytest.mark.parametrize("name, product", [("Aurora", "Aurora"), ("", "Vehicle"), (None, "Vehicle")])
def test_product_name(make, name, product):
    spec, root = make()
    spec["name"] = name
    assert range_competitiveness(spec, root, 0.3)["product"] == product


def test_values_as_stored_keep_their_arithmetic(make):
    spec, root = make({"torvel:product:frontal_area": 2})
    assert spec["frontal_area"] == 2 and type(spec["frontal_area"]) is int
    report = range_competitiveness(spec, root, 1)
    assert report["cd"] == 1.0 and type(report["cd"]) is float
    assert report["frontal_area"] == 2 and type(report["frontal_area"]) is int
    assert report["cda"] == 2.0


class SpecDict(dict):
    pass


@pytest.mark.parametrize("vehicle, cd, message", [
    (SpecDict(mass=1800, frontal_area=2.2, target_cd=0.25), 0.3,
     r"Argument 'vehicle' has incorrect type \(expected dict, got SpecDict\)"),
    (None, 0.3, r"Argument 'vehicle' has incorrect type \(expected dict, got NoneType\)"),
    ({"mass": 1800, "frontal_area": 2.2, "target_cd": 0.25}, "0.3", "str"),
    ({}, "0.3", "str"),
])
def test_argument_types(tmp_path, vehicle, cd, message):
    with pytest.raises(TypeError, match=message):
        range_competitiveness(vehicle, tmp_path / "absent.usda", cd)


def test_text_in_the_product_spec_fails_in_the_arithmetic(make):
    spec, root = make()
    spec["frontal_area"] = "2.2"
    with pytest.raises(TypeError):
        range_competitiveness(spec, root, 0.3)


@pytest.mark.parametrize("attr", ["torvel:product:highway_speed_mps", "torvel:product:drivetrain_efficiency"])
def test_zero_speed_or_efficiency_divides_by_zero(make, attr):
    spec, root = make({attr: 0.0})
    with pytest.raises(ZeroDivisionError):
        range_competitiveness(spec, root, 0.3)


def test_files_that_cannot_be_used(make, tmp_path):
    spec, _ = make()
    with pytest.raises(Exception):
        range_competitiveness(spec, tmp_path / "absent.usda", 0.3)
    _, no_default = make(default_prim=False)
    with pytest.raises(Exception):
        range_competitiveness(spec, no_default, 0.3)


def test_stage_is_read_afresh_on_every_call(make, tmp_path):
    spec, root = make(competitors={"rival": RIVAL})
    assert len(range_competitiveness(spec, root, 0.3)["competitors"]) == 1
    build_product(root.parent.parent, root.stem, layers=(), root_attrs=BASE,
                  competitors={"a": RIVAL, "b": RIVAL})
    assert [c["name"] for c in range_competitiveness(spec, root, 0.3)["competitors"]] == ["a", "b"]


def test_read_double(make):
    _, root = make({"torvel:product:air_density_kgm3": typed("1.3", "String"),
                    "bad": typed("fast", "String"), "empty": typed(None, "Double"), "count": 3})
    stage = Usd.Stage.Open(str(root))
    prim = stage.GetDefaultPrim()
    assert _read_double(prim, "torvel:product:air_density_kgm3", 1) == 1.3
    assert _read_double(prim, "count", 0) == 3.0 and type(_read_double(prim, "count", 0)) is float
    assert _read_double(prim, "empty", 2) == 2.0 and type(_read_double(prim, "empty", 2)) is float
    assert _read_double(prim, "absent", 7) == 7.0
    with pytest.raises(ValueError):
        _read_double(prim, "bad", 0)
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got bytes\)"):
        _read_double(prim, b"count", 0)
    with pytest.raises(TypeError):
        _read_double(prim, "count", "0")


def test_module_constants():
    assert {name: getattr(range_estimate, name) for name in (
        "_GRAVITY", "_DEFAULT_AIR_DENSITY", "_DEFAULT_HIGHWAY_SPEED_MPS", "_DEFAULT_DRIVETRAIN_EFFICIENCY",
        "_DEFAULT_AUX_POWER_KW", "_SEGMENT_CDA_MAJOR", "_SEGMENT_CDA_AVERAGE")} == {
        "_GRAVITY": 9.81, "_DEFAULT_AIR_DENSITY": 1.225, "_DEFAULT_HIGHWAY_SPEED_MPS": 33.33,
        "_DEFAULT_DRIVETRAIN_EFFICIENCY": 0.85, "_DEFAULT_AUX_POWER_KW": 0.7, "_SEGMENT_CDA_MAJOR": 0.9,
        "_SEGMENT_CDA_AVERAGE": 0.85}
    assert not hasattr(range_estimate, "_est_range_km")
