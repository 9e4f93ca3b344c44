"""Finding a named sublayer, target-source records and the target predicates."""

from __future__ import annotations

import pytest
from pxr import Sdf, Usd

from support.usd_product import build_product
from torvel_platform.core.product_stage import (
    _find_layer_by_name,
    _layer_derived_target_image,
    _layer_has_target,
    _layer_hand_set_target,
    target_src_current,
)


def _stage(product):
    return Usd.Stage.Open(str(product.root))


@pytest.mark.parametrize(
    "entries, name, expected",
    [
        (("twin", "prototype", "design_intent"), "prototype", "layers/prototype.usda"),
        (("twin", "prototype", "design_intent"), "Prototype", None),
        (("twin", "prototype", "design_intent"), "proto", None),
        (("twin", "prototype", "design_intent"), "layers", None),
        (("layers/prototype.final.usda",), "prototype", "layers/prototype.final.usda"),
        (("layers/proto.type.usda",), "proto", "layers/proto.type.usda"),
        # The stronger of two layers with one name.
        (("old/prototype.usda", "prototype"), "prototype", "old/prototype.usda"),
        (("session",), "edit", "layers/session/edit.usda"),
        ((), "prototype", None),
    ],
)
def test_find_layer_by_name(products, entries, name, expected):
    product = build_product(products, layers=entries, layer_attrs={})
    stage = _stage(product)
    layer = _find_layer_by_name(stage, name)
    if expected is None:
        assert layer is None
    else:
        assert layer.realPath == str(product.folder / expected)
        # The stage's own layer: edits through it are edits of the stage.
        assert layer in stage.GetLayerStack()


def test_find_layer_absolute_entry_and_keyword_call(products, tmp_path):
    outside = tmp_path / "elsewhere" / "twin.usda"
    product = build_product(products, layers=(str(outside), "prototype"), layer_attrs={})
    layer = _find_layer_by_name(stage=_stage(product), name="twin")
    assert layer.realPath == str(outside)


def test_find_layer_opens_a_layer_not_yet_loaded(products):
    product = build_product(products, layers=("prototype",), layer_attrs={"prototype": {"x": 1.0}})
    # A stage whose root lists the sublayer but that does not load it.
    stage = Usd.Stage.Open(str(product.root), Usd.Stage.LoadNone)
    layer = _find_layer_by_name(stage, "prototype")
    assert layer.GetPrimAtPath("/Vehicle").attributes["x"].default == 1.0


def test_find_layer_of_an_in_memory_root_resolves_against_the_working_folder(tmp_path, monkeypatch):
    (tmp_path / "layers").mkdir()
    Sdf.Layer.CreateNew(str(tmp_path / "layers" / "prototype.usda")).Save()
    monkeypatch.chdir(tmp_path)
    stage = Usd.Stage.CreateInMemory()
    stage.GetRootLayer().subLayerPaths.append("layers/prototype.usda")
    layer = _find_layer_by_name(stage, "prototype")
    assert layer.realPath == str(tmp_path / "layers" / "prototype.usda")


def test_find_layer_whose_file_is_missing(products):
    product = build_product(products, layers=("prototype",), layer_attrs={})
    stage = _stage(product)
    product.layer("prototype").unlink()
    # The stage still holds the layer: it comes from the process's registry.
    assert _find_layer_by_name(stage, "prototype") is not None
    del stage
    # Nobody holds it any more and the file is gone: nothing to open.
    assert _find_layer_by_name(_stage(product), "prototype") is None


@pytest.mark.parametrize("name", [None, b"prototype", 3])
def test_find_layer_name_must_be_text(products, name):
    product = build_product(products, layers=("prototype",), layer_attrs={})
    with pytest.raises(TypeError, match="name"):
        _find_layer_by_name(_stage(product), name)


# ---------------------------------------------------------------- target sources


@pytest.mark.parametrize(
    "record, expected",
    [(None, ""), ("", ""), ("imgA", "imgA"), ("imgA|imgB", "imgB"), ("imgA|", ""), ("|imgB", "imgB"),
     (" imgA ", " imgA "), ("a|b|c", "c")],
)
def test_target_src_current(record, expected):
    assert target_src_current(record) == expected
    assert target_src_current(record=record) == expected


@pytest.mark.parametrize("record", [3, b"imgA", ["imgA"]])
def test_target_src_current_refuses_non_text(record):
    with pytest.raises(TypeError, match="record"):
        target_src_current(record)


@pytest.fixture
def prim_spec():
    layer = Sdf.Layer.CreateAnonymous()
    return Sdf.CreatePrimInLayer(layer, "/Vehicle"), layer


def _add(spec, name, value=None, type_name="String"):
    attr = Sdf.AttributeSpec(spec, name, getattr(Sdf.ValueTypeNames, type_name))
    if value is not None:
        attr.default = value


@pytest.mark.parametrize(
    "attrs, expected",
    [
        ({}, None),
        ({"torvel:target_src:cd": None}, ""),
        ({"torvel:target_src:cd": ""}, ""),
        ({"torvel:target_src:cd": "imgA"}, "imgA"),
        ({"torvel:target_src:cd": "imgA|imgB"}, "imgB"),
        ({"torvel:target_src:cda": "imgA"}, None),
    ],
)
def test_layer_derived_target_image(prim_spec, attrs, expected):
    spec, _ = prim_spec
    for name, value in attrs.items():
        _add(spec, name, value)
    assert _layer_derived_target_image(spec, "cd") == expected


def test_layer_derived_target_image_of_a_non_text_record(prim_spec):
    spec, _ = prim_spec
    _add(spec, "torvel:target_src:cd", 3.0, "Double")
    with pytest.raises(TypeError):
        _layer_derived_target_image(spec, "cd")


@pytest.mark.parametrize(
    "names, hand_set, has_range",
    [
        (["torvel:target:cd"], True, False),
        (["torvel:target:cd_max"], True, True),
        (["torvel:target:cd_tol"], True, False),
        (["torvel:target:cd_front_max"], True, True),
        (["target_cd_max"], False, True),
        (["target_cd_min"], False, True),
        (["target_cd_tolerance"], False, True),
        (["target_cd_front_min"], False, True),
        (["torvel:target:cda"], False, False),
        (["target_cd", "target_cd_tol", "torvel:target:cd", "torvel:target:cd_tol", "target_cda_min"],
         True, False),
        (["target_cd", "target_cd_tol", "target_cda_min", "torvel:target_src:cd"], False, False),
        ([], False, False),
    ],
)
def test_target_predicates(prim_spec, names, hand_set, has_range):
    spec, _ = prim_spec
    for name in names:
        _add(spec, name, 0.3 if "src" not in name else "img", "Double" if "src" not in name else "String")
    assert _layer_hand_set_target(spec, "cd") is hand_set
    assert _layer_has_target(spec, kpi_key="cd") is has_range


@pytest.mark.parametrize("fn", [_layer_hand_set_target, _layer_has_target, _layer_derived_target_image])
def test_predicates_refuse_non_text_kpi(prim_spec, fn):
    with pytest.raises(TypeError, match="kpi_key"):
        fn(prim_spec[0], None)
