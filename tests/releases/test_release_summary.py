"""The validation summary: latest entry per domain, gates against the
product's target bounds, one line of text."""

from __future__ import annotations

import math

import pytest
from pxr import Gf, Sdf, Usd

from torvel_platform.core import product_stage, releases
from support.usd_product import value_type
from support.product_writer_support import (  # noqa: F401  (fixture)
    install_registry,
    make_product,
    registry,
)

NONE = "(no gate results recorded)"

WORKED_HISTORY = [
    "2026-03-01T09:00:00+00:00|domain=aero|local=2026-03-01T10:00:00+01:00|tz=Europe/Berlin"
    "|cd=0.312000|cda=0.702000|solver=aero-cfd",
    "2026-03-02T09:00:00+00:00|domain=dynamics|local=2026-03-02T10:00:00+01:00|tz=Europe/Berlin"
    "|lateral_g=1.050000|yaw_rate=0.450000|solver=vd-sim|manoeuvre=lap",
    "2026-03-03T09:00:00+00:00|domain=aero|local=2026-03-03T10:00:00+01:00|tz=Europe/Berlin"
    "|cd=0.295000|cda=0.690000|cl=4.500000e-04|solver=aero-cfd",
]
WORKED_BOUNDS = {
    "torvel:target:cd_max": 0.3,
    "torvel:target:cda_min": 0.5, "torvel:target:cda_max": 0.65,
    "torvel:target:lateral_g_min": 1.0,
    "torvel:target:yaw_rate_max": 0.4,
}


def summary(history, bounds=None, history_type=Sdf.ValueTypeNames.StringArray):
    """The summary of an in-memory stage whose default prim holds `history`
    (None: no attribute) and the attributes `bounds` (a None value declares
    the attribute without a value)."""
    stage = Usd.Stage.CreateInMemory()
    prim = stage.DefinePrim("/Car", "Xform")
    stage.SetDefaultPrim(prim)
    if history is not None:
        prim.CreateAttribute("resultsHistory", history_type).Set(history)
    for name, value in (bounds or {}).items():
        attr = prim.CreateAttribute(name, Sdf.ValueTypeNames.Double if value is None else value_type(value))
        if value is not None:
            attr.Set(value)
    return releases._build_validation_summary(stage, "/unused.usda")


def test_worked_example():
    assert summary(WORKED_HISTORY, WORKED_BOUNDS) == \
        "aero 1/2 pass (cda FAIL) \u00b7 dynamics 1/2 pass (yaw_rate FAIL)"


def test_arguments_by_keyword_and_usda_path_unread():
    stage = Usd.Stage.CreateInMemory()
    assert releases._build_validation_summary(stage=stage, usda_path=object()) == NONE


def test_stage_without_default_prim_or_history():
    stage = Usd.Stage.CreateInMemory()
    stage.DefinePrim("/Car")
    assert releases._build_validation_summary(stage, None) == NONE
    assert summary(None, WORKED_BOUNDS) == NONE
    assert summary([], WORKED_BOUNDS) == NONE


def test_history_declared_without_value():
    stage = Usd.Stage.CreateInMemory()
    prim = stage.DefinePrim("/Car")
    stage.SetDefaultPrim(prim)
    prim.CreateAttribute("resultsHistory", Sdf.ValueTypeNames.StringArray)
    assert releases._build_validation_summary(stage, None) == NONE


CD_MAX = {"torvel:target:cd_max": 0.3}
CD_BOTH = {"torvel:target:cd_max": 0.3, "torvel:target:cda_max": 0.6}


@pytest.mark.parametrize("history, bounds, expected", [
    # A later entry of the domain without a bounded KPI hides the earlier one.
    (["t|domain=aero|cd=0.2", "t|domain=aero|cl=0.2"], CD_MAX, NONE),
    # The later entry wins whatever timestamp it carries.
    (["2026-05-01T00:00:00+00:00|domain=aero|cd=0.2", "2020-01-01T00:00:00+00:00|domain=aero|cd=0.5"],
     CD_MAX, "aero 0/1 pass (cd FAIL)"),
    # Domains in name order, not in order of appearance; "+", "-", digits, "_", letters.
    (["t|domain=dynamics|cd=0.1", "t|domain=aero|cd=0.1", "t|domain=a_b|cd=0.1", "t|domain=a-b|cd=0.1",
      "t|domain=a+b|cd=0.1", "t|domain=a1|cd=0.1"], CD_MAX,
     "a+b 1/1 pass \u00b7 a-b 1/1 pass \u00b7 a1 1/1 pass \u00b7 a_b 1/1 pass \u00b7 aero 1/1 pass"
     " \u00b7 dynamics 1/1 pass"),
    # Bounds are inclusive; a one-sided bound gates on that side alone.
    (["t|domain=aero|cd=0.300000"], CD_MAX, "aero 1/1 pass"),
    (["t|domain=aero|cd=-5"], CD_MAX, "aero 1/1 pass"),
    (["t|domain=aero|cd=5"], {"torvel:target:cd_min": 0.3}, "aero 1/1 pass"),
    (["t|domain=aero|cd=0.1"], {"torvel:target:cd_min": 0.1, "torvel:target:cd_max": 0.1}, "aero 1/1 pass"),
    # Failures in field order.
    (["t|domain=aero|cda=0.9|cd=0.9"], CD_BOTH, "aero 0/2 pass (cda, cd FAIL)"),
    # Unrecognisable domains.
    (["t|Domain=aero|cd=0.1", "t|domain=Aero|cd=0.1", "t|type=aero|cd=0.1", "t|note=domain=x|cd=0.1",
      "t|domain=|cd=0.1", "t| domain=aero|cd=0.1"], CD_MAX, NONE),
    # The name stops at the first character outside the set; the entry may begin with it.
    (["domain=aero.wind|cd=0.1"], CD_MAX, "aero 1/1 pass"),
    (["t|domain=aero|domain=dyn|cd=0.1"], CD_MAX, "aero 1/1 pass"),
    # Keys trimmed and lower-cased; values trimmed.
    (["t|domain=aero|  CdA = 0.62 "], {"torvel:target:cda_max": 0.6}, "aero 0/1 pass (cda FAIL)"),
    # A repeated key: gated once, its last value, the place of its first occurrence.
    (["t|domain=aero|cd=0.9|cda=0.9|cd=0.1"], CD_BOTH, "aero 1/2 pass (cda FAIL)"),
    # Skipped keys and values that are no number.
    (["t|domain=aero|solver_image=0.9|status_code=0.9|override_cd=0.9|timestamp=0.9|cd=|cda=x"],
     {"torvel:target:solver_image_max": 0.3, "torvel:target:status_code_max": 0.3,
      "torvel:target:override_cd_max": 0.3, "torvel:target:timestamp_max": 0.3, **CD_BOTH}, NONE),
    (["t|domain=aero|overrides=0.9"], {"torvel:target:overrides_max": 0.3}, "aero 0/1 pass (overrides FAIL)"),
    # The interpreter's number rules: underscores, inf, exponents; nan fails every bound.
    (["t|domain=aero|cd=1_0|cda=-INF|x=.5e-1"],
     {"torvel:target:cd_max": 11.0, "torvel:target:cda_max": 0.0, "torvel:target:x_max": 0.05},
     "aero 3/3 pass"),
    (["t|domain=aero|cd=nan"], CD_MAX, "aero 0/1 pass (cd FAIL)"),
    # A "%" that is none of the escaped forms stays as it was written.
    (["t|domain=aero|cd=0.250000|note=100% sure|x=%zz"], CD_MAX, "aero 1/1 pass"),
    # Split first, decoded after: an escaped "|" or "=" never starts a field.
    (["t|domain=aero|cd=0.4|note=x%7Ccd=0.1", "t|type=cost|k%3Dx%7Cdomain=aero%7Ccd=0.1"], CD_MAX,
     "aero 0/1 pass (cd FAIL)"),
    (["t|domain=aero|x%7Ccd=0.1"], CD_MAX, NONE),
    # Bounds given as text or as an integer.
    (["t|domain=aero|cd=0.3|lateral_g=1"], {"torvel:target:cd_max": " 0.3 ", "torvel:target:lateral_g_min": 1},
     "aero 2/2 pass"),
])
def test_summary_cases(history, bounds, expected):
    assert summary(history, bounds) == expected


@pytest.mark.parametrize("bound", [Gf.Vec3d(1, 2, 3), "not a number"])
def test_bound_that_is_no_number_raises(bound):
    with pytest.raises((TypeError, ValueError)):
        summary(["t|domain=aero|cd=0.1"], {"torvel:target:cd_max": bound})


@pytest.mark.parametrize("animated", ["torvel:target:cd_max", "resultsHistory"])
def test_animated_bound_or_history_raises_rather_than_gating_less(animated):
    # Time samples and no default value: the attribute has a value, but none
    # at the default time; the summary refuses it instead of silently
    # leaving the KPI ungated.
    stage = Usd.Stage.CreateInMemory()
    prim = stage.DefinePrim("/Car", "Xform")
    stage.SetDefaultPrim(prim)
    history = prim.CreateAttribute("resultsHistory", Sdf.ValueTypeNames.StringArray)
    bound = prim.CreateAttribute("torvel:target:cd_max", Sdf.ValueTypeNames.Double)
    for attr, value in ((history, ["t|domain=aero|cd=0.1"]), (bound, 0.3)):
        if attr.GetName() == animated:
            attr.Set(value, 1.0)
        else:
            attr.Set(value)
    with pytest.raises(TypeError):
        releases._build_validation_summary(stage, None)


def test_history_elements_that_are_not_text_raise():
    with pytest.raises(TypeError):
        summary([1.0, 2.0], CD_MAX, history_type=Sdf.ValueTypeNames.DoubleArray)


# ---------------------------------------------------------------- the bounds the product model writes


@pytest.mark.parametrize("history, bounds, expected", [
    # The namespaced name first, under the lower-cased key.
    (["t|domain=aero|cd=0.25"], {"torvel:target:cd_max": 0.3, "target_cd_max": 0.2}, "aero 1/1 pass"),
    # Then the namespaced name as the entry spells the key.
    (["t|domain=aero|CdA=0.5"], {"torvel:target:CdA_max": 0.4}, "aero 0/1 pass (cda FAIL)"),
    (["t|domain=aero|CdA=0.5"], {"torvel:target:CdA_max": 0.4, "target_CdA_max": 1.0}, "aero 0/1 pass (cda FAIL)"),
    # Then the product model's bare derived target as spelled, then lower-cased.
    (["t|domain=aero|CdA=0.5"], {"target_CdA_max": 0.4, "target_cda_max": 1.0}, "aero 0/1 pass (cda FAIL)"),
    (["t|domain=aero|CdA=0.5"], {"target_cda_max": 0.4}, "aero 0/1 pass (cda FAIL)"),
    (["t|domain=aero| CdA =0.5"], {"target_CdA_min": 0.6}, "aero 0/1 pass (cda FAIL)"),
    # Each bound on its own: a lower bound from one name, an upper from another.
    (["t|domain=aero|cd=0.5"], {"torvel:target:cd_min": 0.6, "target_cd_max": 1.0}, "aero 0/1 pass (cd FAIL)"),
    # A name without a value gives way to the next one.
    (["t|domain=aero|cd=0.5"], {"torvel:target:cd_max": None, "target_cd_max": 0.4}, "aero 0/1 pass (cd FAIL)"),
    # Text and integer bounds under the bare names too.
    (["t|domain=aero|cd=0.5|g=2"], {"target_cd_max": "0.4", "target_g_min": 3}, "aero 0/2 pass (cd, g FAIL)"),
])
def test_bound_names_in_order(history, bounds, expected):
    assert summary(history, bounds) == expected


def test_vector_under_a_bare_bound_name_raises():
    with pytest.raises((TypeError, ValueError)):
        summary(["t|domain=aero|cd=0.1"], {"target_cd_max": Gf.Vec3d(0, 0, 0)})


CAPITAL_REGISTRY = {
    "schemas": {
        "aero": {
            "kpis": {
                "cd": {"usd_attr": "torvel:current:cd", "direction": "minimize"},
                "CdA": {"usd_attr": "torvel:current:cda", "direction": "neutral"},
                "downforce": {"usd_attr": "torvel:current:downforce_n", "direction": "maximize"},
            },
            "history_prefix": "domain=aero",
            "source_prefix": "simulated",
            "extra_metadata": [],
        },
    },
    "solvers": {"lbm-aero": {"image": "img/lbm:1"}},
}


@pytest.fixture
def capital_registry(monkeypatch):
    import torvel_platform.core.solver as solver

    install_registry(solver, lambda mod, name, fn: monkeypatch.setattr(mod, name, fn, raising=False),
                     table=CAPITAL_REGISTRY)


def test_targets_derived_by_the_product_model_gate_the_summary(tmp_path, capital_registry):
    root = make_product(tmp_path, layers=("prototype", "design_intent"))
    product_stage.write_domain_results(root, "aero", {"cd": 0.30, "CdA": 0.70, "downforce": 100.0},
                                       "lbm-aero", save_target="design_intent")
    product_stage.write_domain_results(root, "aero", {"cd": 0.31, "CdA": 0.70, "downforce": 95.0},
                                       "lbm-aero", save_target="prototype")
    stage = Usd.Stage.Open(str(root))
    prim = stage.GetDefaultPrim()
    assert prim.GetAttribute("target_cd_max").Get() == pytest.approx(0.33)
    assert prim.GetAttribute("target_CdA_min").Get() == pytest.approx(0.63)
    assert not prim.GetAttribute("torvel:target:cd_max")
    assert releases._build_validation_summary(stage, root) == "aero 3/3 pass"
    del stage, prim

    product_stage.write_domain_results(root, "aero", {"cd": 0.35, "CdA": 0.80, "downforce": 95.0},
                                       "lbm-aero", save_target="prototype")
    stage = Usd.Stage.Open(str(root))
    assert releases._build_validation_summary(stage, root) == "aero 1/3 pass (cd, cda FAIL)"
    del stage

    from torvel_platform.core import releases as rel
    result = rel.freeze_release(root, "1.0")
    assert rel.read_release(root, "1.0")["metadata"]["validation_summary"] == "aero 1/3 pass (cd, cda FAIL)"
    assert math.isclose(rel.read_release(root, "1.0")["attributes"]["target_cd_max"], 0.33)
    assert result["status"] == "frozen"


# ---------------------------------------------------------------- texts carried by an entry


@pytest.mark.parametrize("domain, extra_meta, parameters", [
    pytest.param("aero", {"note": "x|cd=0.0001"}, None, id="note-with-an-item"),
    pytest.param("aero", {"cd=0.0001|note": "x"}, None, id="key-with-separators"),
    pytest.param("aero", {"note": "x\r\n|cd=0.0001|%"}, None, id="line-breaks-and-percent"),
    pytest.param("aero", {"CD": "0.0001"}, None, id="kpi-key-as-an-extra-item"),
    pytest.param("aero", {" cd ": "0.0001"}, None, id="kpi-key-with-space-as-an-extra-item"),
    pytest.param("aero", None, {"mesh|cd": {"value": "0.0001", "override": True}}, id="override-name"),
    pytest.param("aero", None, {"mesh": {"value": "fine|cd=0.0001", "override": True}}, id="override-value"),
    # A "type=" entry is no domain's; its text cannot make it one.
    pytest.param("dynamics", {"manoeuvre": "step|domain=aero|cd=0.0001"}, None, id="domain-field-in-a-value"),
])
def test_texts_carried_by_an_entry_cannot_pass_a_gate(products, registry, domain, extra_meta, parameters):
    root = make_product(products, layers=("prototype", "design_intent"),
                        attrs={"design_intent": {"torvel:target:cd_max": 0.3}})
    product_stage.write_domain_results(root, "aero", {"cd": 0.4})
    kpis = {"cd": 0.4} if domain == "aero" else {"lap_s": 80.0}
    product_stage.write_domain_results(root, domain, kpis, extra_meta=extra_meta, parameters=parameters)
    assert releases.freeze_release(root, "1.0")["status"] == "frozen"
    assert releases.read_release(root, "1.0")["metadata"]["validation_summary"] == "aero 0/1 pass (cd FAIL)"
