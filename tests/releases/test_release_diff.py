"""diff_releases: composed and per-layer sections, deltas, errors; and the
end-to-end road freeze, change, freeze, diff, render."""

from __future__ import annotations

import math

import pytest

from torvel_platform.core import releases
from support.release_files import edit_spec, write_release
from support.usd_product import build_product


@pytest.fixture
def product(products):
    return build_product(products, "sedan", layers=())


def test_sections_order_and_layer_attribution(product):
    write_release(
        product.root, "1.0.usda", meta={"version": "1.0", "timestamp": "t1"},
        attrs={"drag_cd": 0.3, "mass_kg": 1650, "body_style": "coupe", "active": False, "same": 1,
               "wheelbase_m": 2.9, "twin_only": 5.0},
        layers={"prototype": {"drag_cd": 0.3, "active": False, "gone": 1.0},
                "design_intent": {"drag_cd": 0.31, "mass_kg": 1700, "same": 1},
                "manufacturing": {"tooling": 1}},
    )
    write_release(
        product.root, "2.0.usda", meta={"version": "2.0", "timestamp": "t2"},
        attrs={"drag_cd": 0.28, "mass_kg": 1625.5, "body_style": "estate", "active": True, "same": 1.0,
               "range_km": 540, "twin_only": 6.0},
        layers={"design_intent": {"drag_cd": 0.31, "mass_kg": 1650, "same": True},
                "prototype": {"drag_cd": 0.28, "active": True, "range_km": 540},
                "benchmark": {"range_km": 500}},
    )
    report = releases.diff_releases(product.root, "1.0", "2.0")
    assert list(report) == ["product", "a", "b", "composed", "layers", "only_in_a", "only_in_b"]
    assert report["product"] == "sedan"
    assert report["a"] == releases.read_release(product.root, "1.0")["metadata"]
    assert report["b"]["version"] == "2.0"

    composed = [(e["key"], e["a"], e["b"], e["delta"], e["layers"]) for e in report["composed"]]
    assert composed[0] == ("active", False, True, 1.0, ["prototype"])
    assert composed[1] == ("body_style", "coupe", "estate", None, [])
    assert composed[2][:3] == ("drag_cd", 0.3, 0.28) and composed[2][3] == 0.28 - 0.3
    # A's layer order first, then B's; layers whose own value did not change too.
    assert composed[2][4] == ["prototype", "design_intent"]
    assert composed[3] == ("mass_kg", 1650, 1625.5, -24.5, ["design_intent"])
    assert composed[4] == ("twin_only", 5.0, 6.0, 1.0, [])
    assert len(composed) == 5  # "same": 1 against 1.0 is no change
    assert all(list(e) == ["key", "a", "b", "delta", "layers"] for e in report["composed"])

    assert list(report["layers"]) == ["benchmark", "design_intent", "manufacturing", "prototype"]
    flat = {name: [(e["key"], e["a"], e["b"], e["delta"], e["layers"]) for e in entries]
            for name, entries in report["layers"].items()}
    assert flat == {
        "benchmark": [("range_km", None, 500, None, ["benchmark"])],
        "design_intent": [("mass_kg", 1700, 1650, -50.0, ["design_intent"])],
        "manufacturing": [("tooling", 1, None, None, ["manufacturing"])],
        "prototype": [("active", False, True, 1.0, ["prototype"]),
                      ("drag_cd", 0.3, 0.28, 0.28 - 0.3, ["prototype"]),
                      ("range_km", None, 540, None, ["prototype"]),
                      ("gone", 1.0, None, None, ["prototype"])],
    }
    assert report["only_in_a"] == ["wheelbase_m"]
    # Only in B's composed snapshot: listed here, not in the composed section.
    assert report["only_in_b"] == ["range_km"]


def test_release_compared_with_itself(rich_product):
    releases.freeze_release(rich_product.root, "1")
    report = releases.diff_releases(rich_product.root, "1", "1")
    assert report["composed"] == [] and report["layers"] == {}
    assert report["only_in_a"] == [] and report["only_in_b"] == []
    assert report["a"] == report["b"] and report["a"] is not report["b"]


@pytest.mark.parametrize("a, b, changed, delta", [
    (1, 1.0, False, None),
    (1, True, False, None),
    (0, False, False, None),
    (False, True, True, 1.0),
    (True, False, True, -1.0),
    (1650, 1625, True, -25.0),
    (2, 2.5, True, 0.5),
    ("a", "b", True, None),
    (["x"], ["y"], True, None),
    (1.0, "1.0", True, None),
])
def test_changes_and_deltas(product, a, b, changed, delta):
    write_release(product.root, "a.usda", attrs={"k": a})
    write_release(product.root, "b.usda", attrs={"k": b})
    composed = releases.diff_releases(product.root, "a", "b")["composed"]
    if not changed:
        assert composed == []
        return
    (entry,) = composed
    assert entry["delta"] == delta and (delta is None or type(entry["delta"]) is float)


def test_nan_on_both_sides_is_a_change(product):
    write_release(product.root, "a.usda", attrs={"k": float("nan")})
    write_release(product.root, "b.usda", attrs={"k": float("nan")})
    (entry,) = releases.diff_releases(product.root, "a", "b")["composed"]
    assert math.isnan(entry["a"]) and math.isnan(entry["b"]) and math.isnan(entry["delta"])


def test_bare_side_lists_everything_as_one_sided(product):
    write_release(product.root, "a.usda", attrs={"x": 1.0, "y": 2.0}, layers={"p": {"x": 1.0}})
    write_release(product.root, "b.usda", attrs={"x": 1.0}, default_prim=False)
    report = releases.diff_releases(product.root, "a", "b")
    assert report["b"] == {"path": str(product.folder / "releases" / "b.usda")}
    assert report["composed"] == [] and report["only_in_a"] == ["x", "y"]
    assert [(e["key"], e["b"]) for e in report["layers"]["p"]] == [("x", None)]


@pytest.mark.parametrize("version_a, version_b, named", [
    ("1.2", "a", "'1.2'"),
    ("a", "1.2", "'1.2'"),
    ("9", "8", "'9'"),
    ("it's", "a", '"it\'s"'),
    ("a", "x\\y", "'x\\\\y'"),
])
def test_missing_release(product, version_a, version_b, named):
    write_release(product.root, "a.usda", attrs={"k": 1})
    assert releases.diff_releases(product.root, version_a, version_b) == {
        "status": "error", "error": f"no release {named} for sedan"}


def test_product_name_is_the_last_component_without_its_extension(products):
    product = build_product(products, "my.car", layers=())
    assert releases.diff_releases(str(product.root), "1", "2")["error"] == "no release '1' for my.car"


class Text(str):
    pass


@pytest.mark.parametrize("args, param, given", [
    (("1", 2), "version_b", "int"),
    ((None, 2), "version_a", "NoneType"),
    ((Text("1"), "2"), "version_a", "Text"),
])
def test_version_types_checked_before_reading(args, param, given):
    with pytest.raises(TypeError) as err:
        releases.diff_releases(42, *args)
    assert str(err.value) == f"Argument '{param}' has incorrect type (expected str, got {given})"
    with pytest.raises(TypeError):
        releases.diff_releases(42, "1", "2")


def test_freeze_change_freeze_diff_render(rich_product):
    releases.freeze_release(rich_product.root, "1.0")

    def change(spec):
        spec.attributes["torvel:current:cd"].default = 0.29
        del spec.properties["torvel:product:seats"]
    edit_spec(rich_product.layer("prototype"), change)
    edit_spec(rich_product.layer("twin"), lambda spec: spec.RemoveProperty(spec.attributes["torvel:current:cd"]))
    releases.freeze_release(rich_product.root, "1.1")

    report = releases.diff_releases(rich_product.root, "1.0", "1.1")
    by_key = {e["key"]: e for e in report["composed"]}
    assert by_key["torvel:current:cd"]["a"] == 0.305 and by_key["torvel:current:cd"]["b"] == 0.29
    assert by_key["torvel:current:cd"]["layers"] == ["prototype"]
    assert by_key["torvel:product:seats"]["a"] == 4 and by_key["torvel:product:seats"]["b"] == 5
    assert by_key["torvel:product:seats"]["layers"] == ["design_intent", "prototype"]
    assert [(e["key"], e["b"]) for e in report["layers"]["prototype"]] == [
        ("torvel:current:cd", 0.29), ("torvel:product:seats", None)]
    text = releases.render_release_diff(report)
    assert text.startswith("release diff \u2014 car1\n  from  1.0  ")
    assert "  torvel:current:cd      0.305 -> 0.29  (-0.015)   [prototype]" in text
    assert "  torvel:product:seats   4 -> (absent)   [removed]" in text
