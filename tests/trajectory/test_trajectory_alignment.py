"""Alignment rules read from the product's default prim (yaw, vertical offset,
plan offset), the numeric attribute reader, and the quaternion conversions."""

from __future__ import annotations

import math

import pytest
from pxr import Gf, Sdf, Usd

from torvel_platform.viz import trajectory as tr
from support.usd_product import build_product, typed

YAW = "torvel:geometry:chassis_yaw_deg"
Z = "torvel:geometry:chassis_z_offset_m"
TRIM = "torvel:replay:z_trim_m"


def _stage(tmp_path, root_attrs=None, **kw):
    product = build_product(tmp_path / "products", "car1", layers=kw.pop("layers", ("prototype",)),
                            layer_attrs=kw.pop("layer_attrs", {}), root_attrs=root_attrs, **kw)
    return Usd.Stage.Open(str(product.root))


# Authored values of every kind and what float() makes of them.
AUTHORED = [
    (180.0, 180.0),
    (typed(-12.5, "Float"), -12.5),
    (90, 90.0),
    (True, 1.0),
    ("90", 90.0),
    (" 1e1 ", 10.0),
    ("north", None),
    ("", None),
    (typed("45", "Token"), 45.0),
    (typed("east", "Token"), None),
    (typed(Sdf.AssetPath("30"), "Asset"), None),
    ((1.0, 2.0, 3.0), None),
    (typed(None, "Double"), None),  # declared, no value
]


@pytest.mark.parametrize("value, number", AUTHORED)
def test_yaw_and_attribute_reader_over_authored_kinds(tmp_path, value, number):
    stage = _stage(tmp_path, {YAW: value, "other": value})
    prim = stage.GetDefaultPrim()
    assert tr._get_geometry_yaw_deg(stage) == (0.0 if number is None else number)
    assert type(tr._get_geometry_yaw_deg(stage)) is float
    assert tr._read_double_attr(prim, ("other",)) == number


def test_rules_without_default_prim_give_neutral_values(tmp_path):
    stage = _stage(tmp_path, {YAW: 180.0, Z: 0.3, "cadGeometry": '{"a": {"origin": [1, 2]}}'},
                   default_prim=False)
    assert tr._get_geometry_yaw_deg(stage) == 0.0
    assert tr._get_geometry_z_offset_m(stage) == 0.0
    assert tr._get_body_xy_offset_m(stage) == (0.0, 0.0)


def test_yaw_is_not_wrapped_and_sublayer_opinions_count(tmp_path):
    stage = _stage(tmp_path, {}, layer_attrs={"prototype": {YAW: 540.0}})
    assert tr._get_geometry_yaw_deg(stage) == 540.0


@pytest.mark.parametrize("attrs, expected", [
    ({Z: 0.3, "cgHeight": 0.54, TRIM: 0.02}, 0.3),
    ({Z: "0.25", TRIM: 0.02}, 0.25),
    ({Z: 0.0, "cgHeight": 0.54}, 0.0),
    ({Z: "low", "cgHeight": 0.54}, -0.54),
    ({Z: typed(None, "Double"), "cgHeight": 0.54}, -0.54),
    ({"cgHeight": 0.54, TRIM: 0.02}, -0.54 + 0.02),
    ({"cg_height": 0.5}, -0.5),
    ({"cgHeight": "high", "cg_height": 0.5}, -0.5),
    ({"cgHeight": 0.6, "cg_height": 0.5}, -0.6),
    ({TRIM: 0.02}, 0.02),
    ({TRIM: 2}, 2.0),
    ({}, 0.0),
    ({"cgHeight": 0.0}, 0.0),
    ({"cgHeight": -0.0, TRIM: -0.0}, 0.0),
    ({"cgHeight": True}, -1.0),
])
def test_vertical_offset(tmp_path, attrs, expected):
    got = tr._get_geometry_z_offset_m(_stage(tmp_path, attrs))
    assert type(got) is float
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)


@pytest.mark.parametrize("cad, expected", [
    ('{"a": {"origin": [1.0, 2.0, 0.5]}, "b": {"origin": [3.0, 4.0]}}', (-2.0, -3.0)),
    ('{"a": {"origin": [1.0]}, "b": {"mesh": "x"}, "c": 7, "d": {"origin": [2, "4"]}}', (-2.0, -4.0)),
    ('{"a": {"origin": []}, "b": {"origin": null}, "c": {"origin": 0}, "d": {"origin": false}}', (0.0, 0.0)),
    ('{"a": {"origin": [0.1, 0.2]}, "b": {"origin": [0.2, 0.3]}, "c": {"origin": [0.3, 0.4]}}',
     (-(0.1 + 0.2 + 0.3) / 3, -(0.2 + 0.3 + 0.4) / 3)),
    ("{}", (0.0, 0.0)),
    ("not json", (0.0, 0.0)),
    (typed(Sdf.AssetPath("body.stl"), "Asset"), (0.0, 0.0)),
    (typed('{"a": {"origin": [2, 2]}}', "Token"), (-2.0, -2.0)),
    (typed(None, "String"), (0.0, 0.0)),
    (3.0, (0.0, 0.0)),
])
def test_plan_offset(tmp_path, cad, expected):
    got = tr._get_body_xy_offset_m(_stage(tmp_path, {"cadGeometry": cad}))
    assert type(got) is tuple and got == expected
    assert all(type(v) is float for v in got)


@pytest.mark.parametrize("cad, error", [
    ('[{"origin": [1, 2]}]', AttributeError),
    ('"text"', AttributeError),
    ("null", AttributeError),
    ('{"a": {"origin": 5}}', TypeError),
    ('{"a": {"origin": true}}', TypeError),
    ('{"a": {"origin": {"x": 1, "y": 2}}}', KeyError),
    ('{"a": {"origin": ["east", 1]}}', ValueError),
    ('{"a": {"origin": [1, null]}}', TypeError),
])
def test_plan_offset_errors_after_parsing_pass_through(tmp_path, cad, error):
    with pytest.raises(error):
        tr._get_body_xy_offset_m(_stage(tmp_path, {"cadGeometry": cad}))


def test_attribute_reader_names(tmp_path):
    stage = _stage(tmp_path, {"a": "x", "b": 2.5, "c": 7})
    prim = stage.GetDefaultPrim()
    assert tr._read_double_attr(prim, ()) is None
    assert tr._read_double_attr(prim, ("missing", "a", "b", "c")) == 2.5
    assert tr._read_double_attr(prim=prim, names=("c",)) == 7.0

    class Names(tuple):
        pass

    for bad, kind in ((["b"], "list"), (Names(("b",)), "Names"), (None, "NoneType")):
        with pytest.raises(TypeError) as err:
            tr._read_double_attr(prim, bad)
        assert str(err.value) == f"Argument 'names' has incorrect type (expected tuple, got {kind})"


@pytest.mark.parametrize("args, real, imaginary", [
    ((1, 0, 0, 0), 1.0, (0.0, 0.0, 0.0)),
    ((0, 1, 0, 0), 0.0, (1.0, 0.0, 0.0)),
    ((0.5, -0.5, 2.0, 3.0), 0.5, (-0.5, 2.0, 3.0)),  # not normalised
    ((True, 0, 0, 0), 1.0, (0.0, 0.0, 0.0)),
])
def test_quaternion_from_engine_order(args, real, imaginary):
    q = tr._chrono_quat_to_gf(*args)
    assert isinstance(q, Gf.Quatd)
    assert q.GetReal() == real and tuple(q.GetImaginary()) == imaginary


@pytest.mark.parametrize("yaw", [0, 90, 180.0, -45.5, 720])
def test_quaternion_from_yaw(yaw):
    q = tr._yaw_deg_to_quat(yaw_deg=yaw)
    half = math.radians(yaw) * 0.5
    assert isinstance(q, Gf.Quatd)
    assert q.GetReal() == math.cos(half)
    assert tuple(q.GetImaginary()) == (0.0, 0.0, math.sin(half))


def test_quaternion_arguments_must_be_numbers():
    with pytest.raises(TypeError):
        tr._chrono_quat_to_gf(1, 0, 0, "0")
    with pytest.raises(TypeError):
        tr._yaw_deg_to_quat("90")
    with pytest.raises(TypeError):
        tr._chrono_quat_to_gf(1, 0, 0)


def test_replaced_math_module_is_used(monkeypatch):
    class Half:
        radians = staticmethod(lambda d: 2.0)
        cos = staticmethod(lambda x: 0.25)
        sin = staticmethod(lambda x: 0.75)

    monkeypatch.setattr(tr, "math", Half)
    q = tr._yaw_deg_to_quat(10)
    assert q.GetReal() == 0.25 and tuple(q.GetImaginary()) == (0.0, 0.0, 0.75)


def test_vertical_rule_reads_through_the_module_attribute_reader(tmp_path, monkeypatch):
    stage = _stage(tmp_path, {"cgHeight": 0.54})
    calls = []

    def reader(prim, names):
        calls.append(names)
        return {("cgHeight", "cg_height"): 0.25, (TRIM,): 0.5}[names]

    monkeypatch.setattr(tr, "_read_double_attr", reader)
    assert tr._get_geometry_z_offset_m(stage) == 0.25
    assert calls == [("cgHeight", "cg_height"), (TRIM,)]
