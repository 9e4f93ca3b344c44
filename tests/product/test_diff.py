"""diff_products and diff_against_benchmark on real product folders."""

from __future__ import annotations

import pytest

from torvel_platform.core import product_stage as ps
from support.product_writer_support import make_product


@pytest.fixture
def pair(tmp_path):
    a = make_product(tmp_path, "car_a", attrs={"prototype": {
        "torvel:current:cd": 0.30, "torvel:product:mass": ("Int", 5), "torvel:current:ok": True,
        "torvel:product:trim": "GT", "only_a": 1.0}})
    b = make_product(tmp_path, "car_b", attrs={"prototype": {
        "torvel:current:cd": 0.28, "torvel:product:mass": 2.5, "torvel:current:ok": False,
        "torvel:product:trim": "LX", "only_b": 2.0}})
    return a, b


@pytest.mark.parametrize("attrs", [None, []])
def test_without_keys_only_shared_numeric_keys_sorted(pair, attrs):
    diff = ps.diff_products(*pair, attrs=attrs)
    assert list(diff) == ["cd", "mass", "ok"]
    assert diff["cd"] == (0.30, 0.28, 0.30 - 0.28)
    assert diff["mass"] == (5, 2.5, 2.5)
    assert diff["ok"] == (True, False, 1) and type(diff["ok"][2]) is int


def test_named_keys_keep_caller_order_present_or_not(pair):
    diff = ps.diff_products(str(pair[0]), pair[1], ["trim", "only_a", "only_b", "nowhere", "cd", "trim"])
    assert list(diff.items()) == [
        ("trim", ("GT", "LX", None)),
        ("only_a", (1.0, None, None)),
        ("only_b", (None, 2.0, None)),
        ("nowhere", (None, None, None)),
        ("cd", (0.30, 0.28, 0.30 - 0.28)),
    ]


def test_file_without_default_prim_compares_against_nothing(tmp_path, pair):
    empty = make_product(tmp_path, "empty", default_prim=False)
    assert ps.diff_products(pair[0], empty) == {}


@pytest.mark.parametrize("attrs", [("cd",), "cd", {"cd": 1}])
def test_attrs_must_be_a_list(pair, attrs):
    with pytest.raises(TypeError, match="attrs"):
        ps.diff_products(*pair, attrs)


# ---------------------------------------------------------------- competitors


@pytest.fixture
def benchmarked(tmp_path):
    return make_product(
        tmp_path,
        attrs={
            "root": {"torvel:current:cd": 0.30, "torvel:product:mass": ("Int", 1500),
                     "name": "ours", "torvel:provenance:cd": "simulated", "own_only": 1.0},
            "prototype": {"torvel:current:range_km": 510.0},
        },
        competitors={
            "Alpha": {"torvel:current:cd": 0.25, "torvel:product:mass": ("Int", 1400),
                      "name": "alpha", "torvel:provenance:cd": "brochure",
                      "torvel:current:range_km": 480.0, "alpha_only": 2.0},
            "Beta": {},
        },
    )


def test_benchmark_diff_of_shared_attributes(benchmarked):
    diff = ps.diff_against_benchmark(benchmarked, "Alpha")
    ours = {k: v for k, v in diff.items() if ":" in k or k == "name"}
    assert list(ours.items()) == [
        ("name", ("ours", "alpha", None)),
        ("torvel:current:cd", (0.30, 0.25, 0.30 - 0.25)),
        ("torvel:current:range_km", (510.0, 480.0, 30.0)),  # authored in a sublayer
        ("torvel:product:mass", (1500, 1400, 100)),
    ]
    # Both prims are Xforms: their schema attributes are shared too.
    assert diff["visibility"] == ("inherited", "inherited", None)
    assert list(diff) == sorted(diff)


def test_missing_competitor_lists_the_available_ones(benchmarked):
    with pytest.raises(ValueError) as err:
        ps.diff_against_benchmark(str(benchmarked), "Gamma")
    assert str(err.value) == "Competitor 'Gamma' not found. Available: ['Alpha', 'Beta']"


@pytest.mark.parametrize("build", [{}, {"default_prim": False}])
def test_product_without_competitors_lists_none(tmp_path, build):
    product = make_product(tmp_path, **build)
    with pytest.raises(ValueError) as err:
        ps.diff_against_benchmark(product, "Alpha")
    assert str(err.value) == "Competitor 'Alpha' not found. Available: []"


def test_invalid_prim_name_is_not_found(benchmarked):
    with pytest.raises(ValueError, match=r"Competitor 'a/b' not found. Available: \['Alpha', 'Beta'\]"):
        ps.diff_against_benchmark(benchmarked, "a/b")


def test_competitor_name_must_be_text(benchmarked):
    with pytest.raises(TypeError, match="competitor_name"):
        ps.diff_against_benchmark(benchmarked, None)
