"""load_product_history and clean_history on real product folders."""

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
    registry,
)

# ---------------------------------------------------------------- reading


def raws(records):
    return [r["raw"] for r in records]


def test_result_layers_are_merged_by_time_and_other_copies_ignored(tmp_path):
    product = make_product(tmp_path, attrs={
        "prototype": {"resultsHistory": ["2026-01-03T00:00:00+00:00|p2", "2026-01-01T00:00:00+00:00|p1",
                                         "2026-01-02T00:00:00+00:00|same"]},
        "benchmark": {"resultsHistory": ["2026-01-02T00:00:00+00:00|same-bench"]},
        "root": {"resultsHistory": ["2026-01-04T00:00:00+00:00|stale root copy"]},
        "design_intent": {"resultsHistory": ["2026-01-05T00:00:00+00:00|stale intent copy"]},
    })
    assert raws(ps.load_product_history(product)) == [
        "2026-01-01T00:00:00+00:00|p1",
        "2026-01-02T00:00:00+00:00|same",        # equal times: prototype first
        "2026-01-02T00:00:00+00:00|same-bench",
        "2026-01-03T00:00:00+00:00|p2",
    ]


def test_flat_product_reads_composed_history(tmp_path):
    product = make_product(tmp_path, layers=(), attrs={"root": {"resultsHistory": ["2026-01-01|x"]}})
    assert raws(ps.load_product_history(str(product))) == ["2026-01-01|x"]


def test_no_default_prim_gives_empty_list(tmp_path):
    product = make_product(tmp_path, layers=(), default_prim=False,
                           attrs={"root": {"resultsHistory": ["2026-01-01|x"]}})
    assert ps.load_product_history(product) == []


@pytest.mark.parametrize("entry, fields", [
    ("2026-04-10T16:30:00+00:00|domain=aero|local=2026-04-10T17:30:00+01:00|tz=Europe/London"
     "|cd=0.016000|big=1.234560e+06|solver=lbm|run=3f9a0c2e71b4",
     {"timestamp": "2026-04-10T16:30:00+00:00", "domain": "aero", "type": "simulated:aero",
      "local": "2026-04-10T17:30:00+01:00", "tz": "Europe/London", "cd": 0.016, "big": 1234560.0,
      "solver": "lbm", "run": "3f9a0c2e71b4"}),
    ("no separators", {"timestamp": "no separators", "domain": ""}),
    ("", {"timestamp": "", "domain": ""}),
    ("t|no equals|Domain=a=b", {"timestamp": "t", "domain": "a=b", "type": "simulated:a=b"}),
    ("t|type=simulated:cfd", {"timestamp": "t", "type": "simulated:cfd", "domain": "cfd"}),
    ("t|domain=aero|type=custom", {"timestamp": "t", "domain": "aero", "type": "custom"}),
    ("t|type=custom|domain=aero", {"timestamp": "t", "type": "simulated:aero", "domain": "aero"}),
    ("t|domain=5", {"timestamp": "t", "domain": 5.0, "type": "simulated:5"}),
    ("t|run=123456789012|e=1e5|u= 1_0 |x=0x10|i=-inf",
     {"timestamp": "t", "run": 123456789012.0, "e": 100000.0, "u": 10.0, "x": "0x10",
      "i": float("-inf"), "domain": ""}),
    ("t|cd=1|CD=2", {"timestamp": "t", "cd": 2.0, "domain": ""}),
    ("t|run=1e999|Solver= LBM ", {"timestamp": "t", "run": float("inf"), "solver": " LBM ", "domain": ""}),
])
def test_entry_parsing(tmp_path, entry, fields):
    product = make_product(tmp_path, attrs={"prototype": {"resultsHistory": [entry]}})
    [record] = ps.load_product_history(product)
    assert list(record.items()) == [("raw", entry), *fields.items()]


def test_sorting_by_written_clock_reading(tmp_path):
    entries = [
        "2026-01-01T17:30:00+01:00|written 17:30 (16:30 UTC)",
        "2026-01-01T17:00:00+00:00|written 17:00",
        "20251231T235959|legacy compact",
        "20261301T000000|impossible legacy",
        "zzz|timestamp=2025-06-01T00:00:00|replaced time",
        "not a time",
        "zzz|timestamp=5|numeric time",
        "20260101T120000Z|legacy with suffix",
    ]
    product = make_product(tmp_path, attrs={"prototype": {"resultsHistory": entries}})
    assert [r["raw"].split("|")[-1] for r in ps.load_product_history(product)] == [
        "impossible legacy", "not a time", "numeric time",  # unreadable: first, in stored order
        "replaced time", "legacy compact", "legacy with suffix",
        "written 17:00", "written 17:30 (16:30 UTC)",
    ]


def test_written_results_read_back(tmp_path, registry):
    product = make_product(tmp_path)
    ps.write_domain_results(product, "aero", {"cd": 0.3, "cl": -0.0001}, solver="lbm-aero",
                            extra_meta={"manoeuvre": "step"})
    ps.write_domain_results(product, "dynamics", {"lap_s": 81.5}, save_target="benchmark")
    first, second = ps.load_product_history(product)
    assert (first["domain"], first["type"], first["cd"], first["cl"], first["solver"],
            first["manoeuvre"]) == ("aero", "simulated:aero", 0.3, -0.0001, "lbm-aero", "step")
    assert (second["type"], second["domain"], second["lap_s"]) == ("dynamics", "dynamics", 81.5)


# ---------------------------------------------------------------- clean-up

WIPE_LAYER = {
    "resultsHistory": ["2026-01-01|a"] * 3,
    "torvel:current:cd": 0.3,
    "torvel:current:label": "fast",
    "torvel:current:last_updated": "kept",
    "lastUpdated": "2026-01-01",
    "simulationStatus": "COMPLETE",
    "torvel:provenance:cd": "simulated",
    "torvel:run:id": "run_1",
    "torvel:target:cd": 0.28,
    "torvel:target_src:cd": "imgA",
    "torvel:product:mass": 1500.0,
    "torvel:aiAuthored": True,
    "torvel:baseline:history": ["b"],
}


@pytest.mark.parametrize("keep_days", [0, 0.0])
def test_wipe_resets_run_state_and_keeps_the_rest(tmp_path, keep_days):
    bench = {"resultsHistory": ["2026-01-01|bench"]}
    product = make_product(tmp_path, attrs={"prototype": WIPE_LAYER, "benchmark": bench})
    bench_before = layer_file(product, "benchmark").read_bytes()
    assert ps.clean_history(product, keep_days) == {
        "status": "ok", "before": 3, "after": 0, "duplicates_removed": 0, "old_removed": 3,
        "prototype_cleared": True}
    got = read_layer(product, "prototype")
    assert got == {
        **WIPE_LAYER,
        "resultsHistory": [],
        "torvel:current:cd": 0.0,
        "torvel:current:label": "",
        "lastUpdated": "",
        "simulationStatus": "CLEAN",
        "torvel:provenance:cd": "",
        "torvel:run:id": "",
    }
    assert "lastModifiedBy" not in got
    assert layer_file(product, "benchmark").read_bytes() == bench_before


def test_wipe_without_history_creates_empty_array(tmp_path):
    product = make_product(tmp_path, attrs={"prototype": {"torvel:current:cd": 0.3}})
    assert ps.clean_history(product, 0)["before"] == 0
    assert read_layer(product, "prototype") == {"torvel:current:cd": 0.0, "resultsHistory": []}


def test_flat_product_is_cleaned_on_root(tmp_path):
    product = make_product(tmp_path, layers=(), attrs={"root": {"resultsHistory": ["x", "x"]}})
    assert ps.clean_history(product, 0)["prototype_cleared"] is True
    assert read_layer(product, "root")["resultsHistory"] == []


def test_trim_drops_duplicates_and_entries_before_the_cutoff(tmp_path):
    cutoff = (datetime.now(timezone.utc) - timedelta(days=90)).date()
    day_before = cutoff - timedelta(days=1)
    keep = f"{cutoff.isoformat()}T00:00:00+00:00|on the cut-off date"
    entries = [
        keep,
        f"{day_before.isoformat()}T23:59:59+00:00|day before",
        keep, keep,
        "free text stays",
        f"{day_before:%Y%m%d}T000000|legacy, day before",
        f"{cutoff:%Y%m%d}T000000|legacy, cut-off date",
        "",
    ]
    product = make_product(tmp_path, attrs={"prototype": {"resultsHistory": entries},
                                            "benchmark": {"resultsHistory": entries}})
    bench_before = layer_file(product, "benchmark").read_bytes()
    assert ps.clean_history(product) == {
        "status": "ok", "before": 8, "after": 4, "duplicates_removed": 2, "old_removed": 2,
        "prototype_cleared": False}
    assert read_layer(product, "prototype")["resultsHistory"] == [
        keep, "free text stays", f"{cutoff:%Y%m%d}T000000|legacy, cut-off date", ""]
    assert layer_file(product, "benchmark").read_bytes() == bench_before


def test_trim_without_history_writes_empty_array(tmp_path):
    product = make_product(tmp_path)
    assert ps.clean_history(product, keep_days=30) == {
        "status": "ok", "before": 0, "after": 0, "duplicates_removed": 0, "old_removed": 0,
        "prototype_cleared": False}
    assert read_layer(product, "prototype") == {"resultsHistory": []}


@pytest.mark.parametrize("keep_days", [-1, -0.5, 0.5, 2.5, float("nan"), float("inf")])
def test_keep_days_that_is_not_a_whole_day_count_is_refused_before_open(tmp_path, keep_days):
    with pytest.raises(ValueError, match="keep_days"):
        ps.clean_history(tmp_path / "missing" / "x.usda", keep_days)


def test_keep_days_past_the_calendar_overflows_before_open(tmp_path):
    with pytest.raises(OverflowError):
        ps.clean_history(tmp_path / "missing" / "x.usda", 10**6)


@pytest.mark.parametrize("keep_days", ["90", None, True, [1]])
def test_keep_days_that_is_not_a_number_is_a_type_error(tmp_path, keep_days):
    with pytest.raises(TypeError, match="keep_days must be int, not"):
        ps.clean_history(tmp_path / "missing" / "x.usda", keep_days)


def test_prototype_without_prim_spec_gives_error_mapping(tmp_path):
    product = make_product(tmp_path, attrs={"root": {"resultsHistory": ["x"]}})
    layer_file(product, "prototype").write_text("#usda 1.0\n")
    assert ps.clean_history(product, 0) == {"status": "error", "error": "Prim /Car not found"}
    assert layer_file(product, "prototype").read_text() == "#usda 1.0\n"


def test_wipe_that_fails_midway_leaves_no_edits(tmp_path):
    # A provenance attribute that cannot take text ends the wipe after the
    # history and current values were already reset in memory.
    product = make_product(tmp_path, attrs={"prototype": {
        "resultsHistory": ["x"], "torvel:current:cd": 0.3, "torvel:provenance:n": 1.5}})
    before = layer_file(product, "prototype").read_bytes()
    held = Sdf.Layer.FindOrOpen(str(layer_file(product, "prototype")))
    with pytest.raises(Exception, match="torvel:provenance:n"):
        ps.clean_history(product, 0)
    assert layer_file(product, "prototype").read_bytes() == before
    spec = held.GetPrimAtPath("/Car")
    assert not held.dirty and spec.attributes["torvel:current:cd"].default == 0.3
    assert list(spec.attributes["resultsHistory"].default) == ["x"]


@pytest.mark.parametrize("keep_days", [0, 90])
def test_failed_save_gives_error_mapping(tmp_path, failing_save, keep_days):
    product = make_product(tmp_path, attrs={"prototype": {"resultsHistory": ["x", "x"]}})
    before = layer_file(product, "prototype").read_bytes()
    failing_save()
    result = ps.clean_history(product, keep_days)
    assert result["status"] == "error" and str(layer_file(product, "prototype")) in result["error"]
    assert layer_file(product, "prototype").read_bytes() == before
