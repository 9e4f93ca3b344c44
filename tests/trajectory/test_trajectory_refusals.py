"""The module's namespace, and the two disabled operations: the trajectory
writer checks its arguments, then refuses; the mesh converter factory refuses."""

from __future__ import annotations

import json
import math
import pathlib

import pytest
from pxr import Gf, Sdf, Usd, UsdGeom

from torvel_platform.viz import trajectory as tr

DISABLED = "trajectory persistence disabled \u2014 needs refactor over MCP"


def test_namespace_in_load_order():
    names = [n for n in vars(tr) if not n.startswith("__")]
    assert names == [
        "json", "math", "Path", "Gf", "Sdf", "Usd", "UsdGeom", "WHEEL_NAMES",
        "_get_converter", "_get_geometry_yaw_deg", "_read_double_attr", "_get_geometry_z_offset_m",
        "_get_body_xy_offset_m", "_resolve_body_stl", "_resolve_patch_stls", "ensure_chassis_prim",
        "_chrono_quat_to_gf", "_yaw_deg_to_quat", "write_trajectory_layer",
    ]
    assert (tr.json, tr.math, tr.Path) == (json, math, pathlib.Path)
    assert (tr.Gf, tr.Sdf, tr.Usd, tr.UsdGeom) == (Gf, Sdf, Usd, UsdGeom)
    assert tr.WHEEL_NAMES == ("wheel_front_left", "wheel_front_right", "wheel_rear_left", "wheel_rear_right")


@pytest.mark.parametrize("args, kwargs", [
    (("car.usda", {}, "lane_change"), {}),
    ((pathlib.Path("/no/such/product.usda"), {"t": [0.0]}, "brake"), {}),
    (("car.usda", {}, "m", 25), {}),
    (("car.usda", {}, "m", 25.7), {}),
    (("car.usda", {}, "m", True), {}),
    ((), {"usda_path": None, "time_series": {}, "manoeuvre": "", "fps": -3}),
])
def test_acceptable_arguments_end_in_the_refusal(tmp_path, args, kwargs):
    with pytest.raises(RuntimeError) as err:
        tr.write_trajectory_layer(*args, **kwargs)
    assert str(err.value) == DISABLED
    assert list(tmp_path.iterdir()) == []


class _Dict(dict):
    pass


@pytest.mark.parametrize("ts, manoeuvre, fps, message", [
    # fps is looked at first, whatever else is wrong
    ([], None, "25", "Argument 'fps' has incorrect type (expected int, got str)"),
    ({}, "m", None, "Argument 'fps' has incorrect type (expected int, got NoneType)"),
    ([], None, 10, "Argument 'time_series' has incorrect type (expected dict, got list)"),
    (_Dict(), "m", 10, "Argument 'time_series' has incorrect type (expected dict, got _Dict)"),
    (None, "m", 10, "Argument 'time_series' has incorrect type (expected dict, got NoneType)"),
    ({}, None, 10, "Argument 'manoeuvre' has incorrect type (expected str, got NoneType)"),
    ({}, b"m", 10, "Argument 'manoeuvre' has incorrect type (expected str, got bytes)"),
])
def test_bad_arguments_are_named_in_check_order(ts, manoeuvre, fps, message):
    with pytest.raises(TypeError) as err:
        tr.write_trajectory_layer("car.usda", ts, manoeuvre, fps)
    assert str(err.value) == message


@pytest.mark.parametrize("fps, error", [(math.inf, OverflowError), (math.nan, ValueError)])
def test_a_float_that_is_no_integer_fails_its_conversion(fps, error):
    with pytest.raises(error):
        tr.write_trajectory_layer("car.usda", {}, "m", fps)


@pytest.mark.parametrize("args, kwargs", [
    (("car.usda", {}), {}),
    (("car.usda", {}, "m", 10, 1), {}),
    (("car.usda", {}, "m"), {"speed": 1}),
])
def test_wrong_argument_count_or_keyword(args, kwargs):
    with pytest.raises(TypeError):
        tr.write_trajectory_layer(*args, **kwargs)


def test_converter_factory_always_refuses():
    for _ in range(2):
        with pytest.raises(NotImplementedError) as err:
            tr._get_converter()
        assert str(err.value) == "stl_to_usd removed \u2014 trajectory viz is deferred"
    with pytest.raises(TypeError):
        tr._get_converter("body.stl")
