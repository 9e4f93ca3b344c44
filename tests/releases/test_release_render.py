"""render_release_diff: the text of a diff report."""

from __future__ import annotations

import copy

import pytest

from torvel_platform.core import releases


def entry(key, a, b, delta, layers):
    return {"key": key, "a": a, "b": b, "delta": delta, "layers": layers}


WORKED = {
    "product": "sedan",
    "a": {"version": "1.0", "timestamp": "2026-01-05T14:03:22.123456+00:00"},
    "b": {"version": "2.0", "timestamp": "2026-02-10T09:00:00+00:00"},
    "composed": [
        entry("active", False, True, 1.0, ["prototype"]),
        entry("body_style", "coupe", "estate", None, []),
        entry("drag_cd", 0.3, 0.28, -0.019999999999999962, ["design_intent", "prototype"]),
        entry("mass_kg", 1650, 1625.5, -24.5, ["design_intent"]),
    ],
    "layers": {
        "prototype": [
            entry("active", False, True, 1.0, ["prototype"]),
            entry("drag_cd", 0.3, 0.28, -0.019999999999999962, ["prototype"]),
            entry("range_km", None, 540, None, ["prototype"]),
        ],
        "design_intent": [entry("mass_kg", 1700, 1650, -50.0, ["design_intent"])],
    },
    "only_in_a": ["wheelbase_m"],
    "only_in_b": ["range_km"],
}

WORKED_TEXT = """\
release diff \u2014 sedan
  from  1.0  2026-01-05T14:03:22
  to    2.0  2026-02-10T09:00:00

COMPOSED
  active                 False -> True  (+1)   [prototype]
  body_style             coupe -> estate   [?]
  drag_cd                0.3 -> 0.28  (-0.02)   [design_intent, prototype]
  mass_kg                1650 -> 1625.5  (-24.5)   [design_intent]

LAYER design_intent
  mass_kg                1700 -> 1650  (-50)

LAYER prototype
  active                 False -> True  (+1)
  drag_cd                0.3 -> 0.28  (-0.02)
  range_km               (absent) -> 540   [appeared]

  removed entirely: wheelbase_m
  added: range_km"""

HEADER = WORKED_TEXT.split("\n")[:4]


def report(**changes):
    out = copy.deepcopy(WORKED)
    out.update(changes)
    return out


def test_worked_example():
    # The layer blocks come out sorted although the mapping lists prototype first.
    assert releases.render_release_diff(copy.deepcopy(WORKED)) == WORKED_TEXT


@pytest.mark.parametrize("changes, tail", [
    ({"composed": [], "layers": {}, "only_in_a": [], "only_in_b": []}, ["  nothing changed"]),
    ({"composed": [], "layers": {}}, ["  removed entirely: wheelbase_m", "  added: range_km"]),
    ({"composed": [], "layers": {}, "only_in_a": []}, ["  added: range_km"]),
    ({"composed": [], "only_in_a": [], "only_in_b": [],
      "layers": {"p": [entry("x", 1, None, None, ["p"])]}},
     ["LAYER p", "  x                      1 -> (absent)   [removed]"]),
])
def test_sections_present_only_when_filled(changes, tail):
    assert releases.render_release_diff(report(**changes)).split("\n") == HEADER + tail


@pytest.mark.parametrize("delta, text", [
    (1.0, "+1"), (-50.0, "-50"), (-0.019999999999999962, "-0.02"), (0.0, "+0"), (-0.0, "-0"),
    (1.5e6, "+1.5e+06"), (0.00002, "+2e-05"), (123456.7, "+123457"), (0.0001, "+0.0001"),
    (float("inf"), "+inf"), (float("-inf"), "-inf"), (float("nan"), "+nan"), (3, "+3"),
])
def test_signed_general_delta(delta, text):
    out = releases.render_release_diff(report(composed=[entry("k", 1, 2, delta, ["p"])], layers={}))
    assert out.split("\n")[5] == f"  k                      1 -> 2  ({text})   [p]"


@pytest.mark.parametrize("key, line", [
    ("k" * 22, "  " + "k" * 22 + " 1 -> 2   [p]"),
    ("k" * 25, "  " + "k" * 25 + " 1 -> 2   [p]"),
    ("\u00e9t\u00e9", "  \u00e9t\u00e9" + " " * 19 + " 1 -> 2   [p]"),
    (7, "  7" + " " * 21 + " 1 -> 2   [p]"),
])
def test_key_column(key, line):
    out = releases.render_release_diff(report(composed=[entry(key, 1, 2, None, ["p"])], layers={}))
    assert out.split("\n")[5] == line


@pytest.mark.parametrize("side, line", [
    ({"version": "3", "timestamp": "2026-01-01"}, "  from  3  2026-01-01"),
    ({"version": "3", "timestamp": "2026-01-01T00:00:00.5+00:00"}, "  from  3  2026-01-01T00:00:00"),
    ({"version": "", "timestamp": None}, "  from    "),
    ({"path": "/x/releases/1.usda"}, "  from  ?  "),
])
def test_header_sides(side, line):
    out = releases.render_release_diff(report(a=side, composed=[], layers={}, only_in_a=[], only_in_b=[]))
    assert out.split("\n")[1] == line
    assert out.endswith("  nothing changed")


def test_values_in_their_plain_text_form():
    from pxr import Gf, Vt

    composed = [entry("a", 1e-05, 1e16, None, []), entry("b", Gf.Vec3d(1, 2, 3), Vt.StringArray(["x"]), None, [])]
    lines = releases.render_release_diff(report(composed=composed, layers={})).split("\n")
    assert lines[5] == "  a                      1e-05 -> 1e+16   [?]"
    assert lines[6] == f"  b                      {Gf.Vec3d(1, 2, 3)} -> {Vt.StringArray(['x'])}   [?]"


def test_error_report_renders_its_message_only():
    assert releases.render_release_diff({"status": "error", "error": "no release '1.2' for sedan"}) == \
        "error: no release '1.2' for sedan"
    assert releases.render_release_diff(dict(WORKED, status="error", error=3)) == "error: 3"
    assert releases.render_release_diff(report(status="ok")) == WORKED_TEXT


def test_result_has_no_trailing_whitespace():
    out = releases.render_release_diff(report(only_in_a=[], only_in_b=[]))
    assert out.endswith("  range_km               (absent) -> 540   [appeared]")
    assert "\r" not in out


class Mapping(dict):
    pass


def test_errors():
    with pytest.raises(TypeError) as err:
        releases.render_release_diff(Mapping(WORKED))
    assert str(err.value) == "Argument 'report' has incorrect type (expected dict, got Mapping)"
    assert err.value.__notes__
    with pytest.raises(TypeError, match=r"expected dict, got list"):
        releases.render_release_diff([])
    broken = report()
    del broken["only_in_b"]
    with pytest.raises(KeyError):
        releases.render_release_diff(broken)
    with pytest.raises(TypeError):
        releases.render_release_diff(report(composed=[entry("k", 1, 2, None, [3])]))


def test_rendering_a_real_diff_matches_its_report(products):
    from support.release_files import write_release
    from support.usd_product import build_product

    product = build_product(products, "sedan", layers=())
    write_release(product.root, "1.0.usda", meta={"version": "1.0", "timestamp": "2026-01-05T14:03:22+00:00"},
                  attrs={"mass_kg": 1650, "wheelbase_m": 2.9}, layers={"design_intent": {"mass_kg": 1650}})
    write_release(product.root, "2.0.usda", meta={"version": "2.0", "timestamp": "2026-02-10T09:00:00+00:00"},
                  attrs={"mass_kg": 1625}, layers={"design_intent": {"mass_kg": 1625}})
    text = releases.render_release_diff(releases.diff_releases(product.root, "1.0", "2.0"))
    assert text == "\n".join([
        "release diff \u2014 sedan",
        "  from  1.0  2026-01-05T14:03:22",
        "  to    2.0  2026-02-10T09:00:00",
        "",
        "COMPOSED",
        "  mass_kg                1650 -> 1625  (-25)   [design_intent]",
        "",
        "LAYER design_intent",
        "  mass_kg                1650 -> 1625  (-25)",
        "",
        "  removed entirely: wheelbase_m",
    ])
    missing = releases.render_release_diff(releases.diff_releases(product.root, "1.0", "3"))
    assert missing == "error: no release '3' for sedan"
