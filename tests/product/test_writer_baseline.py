"""tag_baseline: entries appended to the prototype layer's baseline history."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

import pytest
from pxr import Sdf

from torvel_platform.core import product_stage as ps
from support.product_writer_support import (  # noqa: F401  (fixtures)
    failing_save,
    layer_file,
    make_product,
    read_layer,
)

WHEN = datetime(2026, 4, 10, 16, 30, 0, 123456, tzinfo=timezone.utc)
HIST = "torvel:baseline:history"


@pytest.mark.parametrize("kpis, tail", [
    ({"cd": 0.016, "cl": -0.0001}, "cd=0.0160, cl=-0.0001"),
    ({"a": "0.5", "b": 3, "c": True}, "a=0.5000, b=3.0000, c=1.0000"),
    ({}, ""),
])
def test_entry_text(tmp_path, kpis, tail):
    product = make_product(tmp_path)
    assert ps.tag_baseline(str(product), "aero", kpis, timestamp=WHEN) is True
    assert read_layer(product, "prototype")[HIST] == [
        "2026-04-10T16:30:00.123456+00:00|domain=aero: " + tail]


@pytest.mark.parametrize("stamp, text", [
    (datetime(2026, 4, 10, 16, 30), "2026-04-10T16:30:00"),
    (datetime(2026, 4, 10, 17, 30, tzinfo=timezone(timedelta(hours=1))), "2026-04-10T17:30:00+01:00"),
])
def test_timestamp_written_as_given(tmp_path, stamp, text):
    product = make_product(tmp_path)
    ps.tag_baseline(product, "aero", {}, timestamp=stamp)
    assert read_layer(product, "prototype")[HIST][0].startswith(text + "|")


def test_default_time_is_now_in_utc_and_entries_append(tmp_path):
    product = make_product(tmp_path, attrs={"prototype": {HIST: ["old"]}})
    ps.tag_baseline(product, "aero", {"cd": 0.3})
    ps.tag_baseline(product, "dynamics", {"lap_s": 80})
    hist = read_layer(product, "prototype")[HIST]
    assert hist[0] == "old" and hist[2].endswith("|domain=dynamics: lap_s=80.0000")
    stamp = datetime.fromisoformat(hist[1].split("|")[0])
    assert stamp.utcoffset() == timedelta(0)
    assert abs(datetime.now(timezone.utc) - stamp) < timedelta(minutes=5)


def test_flat_product_goes_to_root_layer(tmp_path):
    product = make_product(tmp_path, layers=())
    assert ps.tag_baseline(product, "aero", {"cd": 0.3}, timestamp=WHEN)
    assert len(read_layer(product, "root")[HIST]) == 1


@pytest.mark.parametrize("build", [
    {"default_prim": False},                     # no default prim
    {"layers": ("prototype",), "attrs": {}},     # prototype layer without the prim spec
])
def test_unreachable_product_gives_false(tmp_path, build):
    product = make_product(tmp_path, **build)
    if "attrs" in build:
        layer_file(product, "prototype").write_text("#usda 1.0\n")
    before = {p: p.read_bytes() for p in product.parent.rglob("*.usda")}
    assert ps.tag_baseline(product, "aero", {"cd": 0.3}, timestamp=WHEN) is False
    assert before == {p: p.read_bytes() for p in product.parent.rglob("*.usda")}


@pytest.mark.parametrize("kpis, error", [({"cd": None}, TypeError), ({"cd": "fast"}, ValueError)])
def test_bad_value_fails_before_anything_is_written(tmp_path, kpis, error):
    product = make_product(tmp_path)
    before = layer_file(product, "prototype").read_bytes()
    with pytest.raises(error):
        ps.tag_baseline(product, "aero", kpis, timestamp=WHEN)
    assert layer_file(product, "prototype").read_bytes() == before


@pytest.mark.parametrize("domain, kpis, name", [(1, {}, "domain"), ("aero", [("cd", 1)], "kpis")])
def test_argument_types(tmp_path, domain, kpis, name):
    with pytest.raises(TypeError, match=name):
        ps.tag_baseline(tmp_path / "x.usda", domain, kpis)


def test_timestamp_is_keyword_only(tmp_path):
    with pytest.raises(TypeError):
        ps.tag_baseline(make_product(tmp_path), "aero", {}, WHEN)


def test_failed_save_gives_false_and_no_lingering_entry(tmp_path, failing_save):
    product = make_product(tmp_path)
    before = layer_file(product, "prototype").read_bytes()
    held = Sdf.Layer.FindOrOpen(str(layer_file(product, "prototype")))
    failing_save()
    assert ps.tag_baseline(product, "aero", {"cd": 0.3}, timestamp=WHEN) is False
    assert layer_file(product, "prototype").read_bytes() == before
    assert not held.dirty and HIST not in held.GetPrimAtPath("/Car").attributes
