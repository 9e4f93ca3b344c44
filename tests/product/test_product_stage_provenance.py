"""Provenance attributes on a layer's prim spec and on a stage prim."""

from __future__ import annotations

from collections import OrderedDict

import pytest
from pxr import Sdf, Tf, Usd

from support.usd_product import build_product, layer_values
from torvel_platform.core.product_stage import write_provenance_attrs


@pytest.fixture
def prim_spec():
    layer = Sdf.Layer.CreateAnonymous()
    yield Sdf.CreatePrimInLayer(layer, "/Vehicle")
    del layer


def _written(spec):
    return {a.name: (a.default, a.typeName) for a in spec.attributes}


class _Key:
    """A key that is not text: written the way a formatted string renders it."""

    def __format__(self, spec):
        return "formatted"

    def __str__(self):
        return "plain"


def test_values_as_text_on_a_prim_spec(prim_spec):
    assert write_provenance_attrs(prim_spec, {
        "cd": "simulated:lbm", "ratio": 0.1, "tiny": 1e-7, "ok": True, "missing": None, _Key(): "key object",
        "steps": [1, 2], "count": 7,
    }) is None
    S = Sdf.ValueTypeNames.String
    assert _written(prim_spec) == {
        "torvel:provenance:cd": ("simulated:lbm", S),
        "torvel:provenance:ratio": ("0.1", S),
        "torvel:provenance:tiny": ("1e-07", S),
        "torvel:provenance:ok": ("True", S),
        "torvel:provenance:missing": ("None", S),
        "torvel:provenance:formatted": ("key object", S),
        "torvel:provenance:steps": ("[1, 2]", S),
        "torvel:provenance:count": ("7", S),
    }


def test_later_write_replaces_and_type_is_kept(prim_spec):
    token = Sdf.AttributeSpec(prim_spec, "torvel:provenance:kind", Sdf.ValueTypeNames.Token)
    token.default = "old"
    write_provenance_attrs(prim_spec, {"cd": "first", "kind": "new"})
    write_provenance_attrs(prim_spec, {"cd": "second"}, ns="torvel:provenance")
    got = _written(prim_spec)
    assert got["torvel:provenance:cd"] == ("second", Sdf.ValueTypeNames.String)
    assert got["torvel:provenance:kind"] == ("new", Sdf.ValueTypeNames.Token)
    assert len(got) == 2


def test_on_a_stage_prim_in_the_edit_target(tmp_path):
    stage = Usd.Stage.CreateNew(str(tmp_path / "result.usda"))
    prim = stage.DefinePrim("/car1/SimulationRuns/run_aero_1", "Scope")
    write_provenance_attrs(prim, {"timestamp": "2026-01-01T00:00:00+00:00", "fingerprint": "sha256:ab"},
                           ns="torvel:run:provenance")
    attr = prim.GetAttribute("torvel:run:provenance:timestamp")
    assert attr.Get() == "2026-01-01T00:00:00+00:00"
    assert attr.GetTypeName() == Sdf.ValueTypeNames.String
    stage.GetRootLayer().Save()
    assert layer_values(tmp_path / "result.usda", "/car1/SimulationRuns/run_aero_1") == {
        "torvel:run:provenance:fingerprint": "sha256:ab",
        "torvel:run:provenance:timestamp": "2026-01-01T00:00:00+00:00",
    }


def test_on_a_product_layer_spec_saved_by_the_caller(products):
    product = build_product(products, layers=("prototype",), layer_attrs={"prototype": {}})
    layer = Sdf.Layer.FindOrOpen(str(product.layer("prototype")))
    write_provenance_attrs(layer.GetPrimAtPath("/Vehicle"), {"cd": "simulated:lbm"})
    # Nothing is saved by the call itself.
    assert layer_values(product.layer("prototype")) == {}
    layer.Save()
    assert layer_values(product.layer("prototype")) == {"torvel:provenance:cd": "simulated:lbm"}


def test_key_that_makes_no_attribute_name_raises_usd_error(prim_spec):
    with pytest.raises(Tf.ErrorException):
        write_provenance_attrs(prim_spec, {3: "x"})


def test_empty_mapping_touches_nothing():
    # Not a prim at all: it is never looked at.
    assert write_provenance_attrs(object(), {}) is None


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"kv": None}),
        ((), {"kv": OrderedDict(cd="x")}),
        ((), {"kv": [("cd", "x")]}),
        ((), {"kv": {"cd": "x"}, "ns": None}),
        ((), {"kv": {"cd": "x"}, "ns": b"torvel"}),
        (({"cd": "x"}, "torvel:run"), {}),
        ((), {"kv": {"cd": "x"}, "namespace": "torvel"}),
        ((), {}),
    ],
)
def test_bad_calls_are_refused_before_writing(prim_spec, args, kwargs):
    with pytest.raises(TypeError):
        write_provenance_attrs(prim_spec, *args, **kwargs)
    assert _written(prim_spec) == {}


def test_usd_error_propagates_after_earlier_pairs(prim_spec):
    Sdf.AttributeSpec(prim_spec, "torvel:provenance:cd", Sdf.ValueTypeNames.Double)
    with pytest.raises(Tf.ErrorException):
        write_provenance_attrs(prim_spec, {"solver": "lbm", "cd": "text into a double", "after": "x"})
    names = set(_written(prim_spec))
    assert "torvel:provenance:solver" in names and "torvel:provenance:after" not in names
