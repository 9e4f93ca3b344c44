"""Reading a product into its flat product spec."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from pxr import Gf, Sdf, Tf

from support.usd_product import build_product, typed
from torvel_platform.core.product_stage import (
    _design_intent_keys,
    _scan_prim_attributes,
    load_product,
    product_name_from_path,
)

# Schema fallbacks of an Xform prim (HasValue is true for them).
XFORM_FALLBACKS = ("purpose", "visibility")


def _load(products, root_attrs=None, **kw):
    kw.setdefault("layers", ())
    kw.setdefault("layer_attrs", {})
    product = build_product(products, root_attrs=root_attrs, **kw)
    spec = load_product(product.root)
    for k in XFORM_FALLBACKS:
        spec.pop(k, None)
    return product, spec


def test_key_order_and_precedence(products):
    product, spec = _load(products, {
        "torvel:current:cd": 0.31,
        "torvel:target:cd": 0.3,
        "torvel:target:mass": 1500.0,
        "torvel:product:mass": 1400.0,
        "torvel:product:length_m": 4.5,
        "length_m": 9.9,
        "seats": 5,
        "torvel:provenance:solver_image": "img:1",
        "torvel:target_src:cd": "imgA|imgB",
        "torvel:run:provenance:fingerprint": "sha256:ab",
    })
    assert list(spec) == [
        # Flattened names of other namespaces come first, in attribute order.
        "torvel_provenance_solver_image", "torvel_run_provenance_fingerprint", "torvel_target_src_cd",
        # Then current > target > product.
        "cd", "target_cd", "mass", "target_mass", "length_m",
        # Then plain names still absent.
        "seats",
        "usd_file", "_design_keys",
    ]
    assert spec["cd"] == 0.31 and spec["target_cd"] == 0.3
    assert spec["mass"] == 1500.0 and spec["target_mass"] == 1500.0
    assert spec["length_m"] == 4.5  # the product value beats the plain name
    assert spec["torvel_target_src_cd"] == "imgA|imgB"
    assert spec["torvel_run_provenance_fingerprint"] == "sha256:ab"
    assert spec["usd_file"] == str(product.root)
    assert spec["_design_keys"] == {"length_m", "mass", "seats"}
    assert isinstance(spec["_design_keys"], set)


@pytest.mark.parametrize(
    "attrs, key, expected",
    [
        # A flattened name is never displaced by a namespace short name or a plain name.
        ({"a:b:cd": "flat", "torvel:current:a_b_cd": 1.0, "a_b_cd": "plain"}, "a_b_cd", "flat"),
        # Within one namespace, the attribute first in attribute order wins.
        ({"aaa:current:cd": 1.0, "torvel:current:cd": 2.0}, "cd", 1.0),
        # "current" beats "target" even for the target_ key of another target.
        ({"torvel:current:target_x": 1.0, "torvel:target:x": 2.0}, "target_x", 1.0),
        # A plain attribute named usd_file is replaced by the path.
        ({"usd_file": "mine"}, "usd_file", None),
        # Values come back as the bindings give them.
        ({"torvel:product:seats": 5}, "seats", 5),
        ({"torvel:product:awd": True}, "awd", True),
        ({"torvel:product:pos": (1.0, 2.0, 3.0)}, "pos", Gf.Vec3d(1, 2, 3)),
        ({"resultsHistory": ["a|b", "c|d"]}, "resultsHistory", ["a|b", "c|d"]),
    ],
)
def test_which_value_a_key_holds(products, attrs, key, expected):
    product, spec = _load(products, attrs)
    if key == "usd_file":
        expected = str(product.root)
    value = spec[key]
    if key == "resultsHistory":
        value = list(value)
    assert value == expected


def test_attribute_without_value_is_left_out(products):
    _, spec = _load(products, {"torvel:current:cd": typed(None, "Double"), "mass": typed(None, "Double")})
    assert "cd" not in spec and "mass" not in spec


def test_strongest_sublayer_value_is_read(products):
    _, spec = _load(products, layers=("prototype", "design_intent"), layer_attrs={
        "prototype": {"torvel:current:cd": 0.31},
        "design_intent": {"torvel:current:cd": 0.25, "torvel:target:cd": 0.3},
    })
    assert spec["cd"] == 0.31 and spec["target_cd"] == 0.3


@pytest.mark.parametrize(
    "attrs, expected",
    [
        ({"torvel:target:cd": 0.3, "torvel:target:cd_tol": 0.01},
         {"target_cd_min": 0.3 - 0.01, "target_cd_nominal": 0.3, "target_cd_max": 0.3 + 0.01}),
        # An explicit bound keeps its value; the missing siblings are added.
        ({"torvel:target:cd": 0.3, "torvel:target:cd_tol": 0.01, "torvel:target:cd_min": 0.25},
         {"target_cd_min": 0.25, "target_cd_nominal": 0.3, "target_cd_max": 0.3 + 0.01}),
        # A plain tolerance name and integer values; results are floats.
        ({"torvel:target:mass": 1500, "mass_tolerance": 50},
         {"target_mass_min": 1450.0, "target_mass_nominal": 1500.0, "target_mass_max": 1550.0}),
        # A negative tolerance is used as it is.
        ({"torvel:target:cd": 0.3, "torvel:target:cd_tol": -0.01},
         {"target_cd_min": 0.3 + 0.01, "target_cd_nominal": 0.3, "target_cd_max": 0.3 - 0.01}),
        # A boolean counts as an integer.
        ({"torvel:target:n": 4, "torvel:target:n_tol": True},
         {"target_n_min": 3.0, "target_n_nominal": 4.0, "target_n_max": 5.0}),
        # The later of two tolerances of one KPI decides.
        ({"torvel:target:cd": 0.3, "torvel:target:cd_tol": 0.01, "cd_tolerance": 0.1},
         {"target_cd_min": 0.3 - 0.1, "target_cd_nominal": 0.3, "target_cd_max": 0.3 + 0.1}),
    ],
)
def test_synthesised_ranges(products, attrs, expected):
    _, spec = _load(products, attrs)
    got = {k: v for k, v in spec.items() if k.startswith("target_") and k.endswith(("_min", "_nominal", "_max"))}
    assert got == expected
    assert all(type(v) is float for v in got.values())
    if not any(name.endswith("_min") for name in attrs):
        # Range keys are added after every attribute-derived key.
        assert list(spec)[-5:-2] == list(expected)


@pytest.mark.parametrize(
    "attrs",
    [
        {"torvel:target:cd_tol": 0.01},                                # no target
        {"torvel:target:cd": "low", "torvel:target:cd_tol": 0.01},     # target not a number
        {"torvel:target:cd": 0.3, "torvel:target:cd_tol": "0.01"},     # tolerance is text
        {"_tol": 0.01, "torvel:target:cd": 0.3},                        # empty KPI part
        {"torvel:target:cd": (0.3, 0.3, 0.3), "torvel:target:cd_tol": 0.01},
    ],
)
def test_no_range_without_numeric_target_and_tolerance(products, attrs):
    _, spec = _load(products, attrs)
    assert not [k for k in spec if k.endswith(("_min", "_nominal", "_max"))]


def test_no_default_prim_gives_empty_mapping(products):
    product = build_product(products, default_prim=False)
    assert load_product(product.root) == {}


def test_usd_file_is_the_path_as_given(products, monkeypatch):
    build_product(products, layers=(), layer_attrs={})
    monkeypatch.chdir(products.parent)
    spec = load_product(Path("products/car1/car1.usda"))
    assert spec["usd_file"] == os.path.join("products", "car1", "car1.usda")
    assert load_product("products/car1/car1.usda")["usd_file"] == spec["usd_file"]


def test_missing_root_raises_usd_error(products):
    with pytest.raises(Tf.ErrorException):
        load_product(products / "none" / "none.usda")


def test_scan_prim_attributes_on_a_prim(products):
    from pxr import Usd

    product = build_product(products, layers=(), layer_attrs={},
                            competitors={"rival": {"torvel:current:cd": 0.29, "torvel:target:cd": 0.3}})
    stage = Usd.Stage.Open(str(product.root))
    rival = stage.GetPrimAtPath("/Vehicle/Competitors/rival")
    scanned = _scan_prim_attributes(rival)
    assert scanned["cd"] == 0.29 and scanned["target_cd"] == 0.3
    assert "usd_file" not in scanned


# ---------------------------------------------------------------- design-intent keys


def test_design_intent_keys_from_the_layer_file(products):
    product = build_product(
        products, layers=("prototype", "design_intent"),
        layer_attrs={
            "design_intent": {
                "torvel:product:length_m": 4.5,
                "wheelbase_m": 2.9,
                "torvel:current:cd": 0.3,
                "torvel:target:cd": 0.3,
                "torvel:product:width_m": typed(1.9, "Double", custom=True),
                "torvel:product:tags": ["a"],
                "torvel:product:pos": (1.0, 2.0, 3.0),
                "torvel:product:declared": typed(None, "Double"),
                "torvel:product:trim": typed("sport", "String"),
                "torvel:product:gears": typed(6, "Int"),
                "torvel:product:ratio": typed(3.5, "Float"),
                "torvel:product:awd": True,
                "torvel:product:drive": typed("rwd", "Token"),
            },
            "prototype": {"torvel:product:ignored_here": 1.0},
        },
        competitors={"rival": {"torvel:product:height_m": 1.4}}, competitors_layer="design_intent",
    )
    keys = _design_intent_keys(product.root)
    # Every prim of the file counts, only scalar declarations with a value.
    assert keys == {"length_m", "wheelbase_m", "trim", "gears", "ratio", "awd", "height_m"}
    assert load_product(product.root)["_design_keys"] == keys


def test_design_intent_keys_fall_back_to_the_root_text(products):
    product = build_product(products, layers=("prototype",), layer_attrs={},
                            root_attrs={"torvel:product:mass_kg": 1500.0, "domain": "aero"})
    assert _design_intent_keys(str(product.root)) == {"mass_kg", "domain"}


def test_design_intent_keys_folder_convention_not_sublayer_list(products):
    # A design_intent.usda beside the root but not listed still counts.
    product = build_product(products, layers=(), layer_attrs={}, root_attrs={"torvel:product:a": 1.0})
    (product.folder / "layers").mkdir()
    (product.folder / "layers" / "design_intent.usda").write_text(
        '#usda 1.0\nover "Vehicle"\n{\n    double torvel:product:b = 2\n}\n', encoding="utf-8")
    assert _design_intent_keys(product.root) == {"b"}


def test_crate_root_without_design_intent_layer_loads(products):
    product = build_product(products, layers=("prototype",), root_format="usdc",
                            layer_attrs={"prototype": {"torvel:current:cd": 0.31}},
                            root_attrs={"torvel:product:mass_kg": 1500.0})
    assert product.root.suffix == ".usdc"
    spec = load_product(product.root)
    assert spec["cd"] == 0.31 and spec["mass_kg"] == 1500.0
    assert spec["_design_keys"] == set()


def test_design_intent_layer_in_crate_form_gives_no_keys(products):
    product = build_product(products, layers=("prototype",), layer_attrs={},
                            root_attrs={"torvel:product:mass_kg": 1500.0})
    crate = Sdf.Layer.CreateNew(str(product.folder / "layers" / "di.usdc"))
    Sdf.CreatePrimInLayer(crate, "/Vehicle")
    crate.Save()
    os.replace(product.folder / "layers" / "di.usdc", product.folder / "layers" / "design_intent.usda")
    assert _design_intent_keys(product.root) == set()


@pytest.mark.parametrize("kind", ["missing", "folder"])
def test_design_intent_keys_without_a_file(products, kind):
    target = products / "car9" / "car9.usda"
    if kind == "folder":
        target.mkdir(parents=True)
    assert _design_intent_keys(target) == set()


# ---------------------------------------------------------------- product name


@pytest.mark.parametrize(
    "arg, expected",
    [
        ("products/car1/car1.usda", "car1"),
        (Path("products/car1/car1.usda"), "car1"),
        ("/srv/products/van 2/van 2.usdc", "van 2"),
        ("car1.usda", ""),
        ("../car1.usda", ".."),
    ],
)
def test_product_name_from_path(arg, expected):
    assert product_name_from_path(arg) == expected


def test_attribute_with_time_samples_only_counts_as_valued(products):
    product = build_product(products, layers=(), layer_attrs={})
    layer = Sdf.Layer.FindOrOpen(str(product.root))
    attr = Sdf.AttributeSpec(layer.GetPrimAtPath("/Vehicle"), "torvel:current:speed", Sdf.ValueTypeNames.Double)
    layer.SetTimeSample(attr.path, 1.0, 30.0)
    layer.Save()
    del attr, layer
    spec = load_product(product.root)
    assert "speed" in spec
    from pxr import Usd

    stage = Usd.Stage.Open(str(product.root))
    assert spec["speed"] == stage.GetDefaultPrim().GetAttribute("torvel:current:speed").Get()
