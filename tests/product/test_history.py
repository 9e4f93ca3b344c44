"""load_product_history and clean_history on real product folders."""

from __future__ import annotations

import copy
from datetime import datetime, timedelta, timezone

import pytest
from pxr import Sdf

from torvel_platform.core import product_stage as ps
from support.product_writer_support import (  # noqa: F401  (fixtures)
    REGISTRY,
    failing_save,
    install_registry,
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
    # Split at "|" and at the first "=" first, then the five escaped forms decoded, once.
    ("t%7Cx%3D1|domain=a%7Cb|Note=1%7C2%3D3%25%0D%0A|k%3DY%7Cz=v|cd=0%2E5|p=%257C %7c %zz %",
     {"timestamp": "t|x=1", "domain": "a|b", "type": "simulated:a|b", "note": "1|2=3%\r\n", "k=y|z": "v",
      "cd": "0%2E5", "p": "%7C %7c %zz %"}),
    ("t|x=%0A1.5%0D", {"timestamp": "t", "x": 1.5, "domain": ""}),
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


# ---------------------------------------------------------------- texts that carry separators

# (extra_meta, parameters, the items they read back as). Written as they
# stand, each would add a cd item of its own, split a field or break the line.
CARRIED_TEXTS = [
    pytest.param({"note": "x|cd=0.0001"}, None, {"note": "x|cd=0.0001"}, id="note-with-an-item"),
    pytest.param({"cd=0.0001|note": "x"}, None, {"cd=0.0001|note": "x"}, id="key-with-separators"),
    pytest.param({"note": "one\r\ntwo\n|cd=0.0001"}, None, {"note": "one\r\ntwo\n|cd=0.0001"},
                 id="line-breaks"),
    pytest.param({"note": "50%|cd=0.0001 %7C %25 %3D %0A %zz %"}, None,
                 {"note": "50%|cd=0.0001 %7C %25 %3D %0A %zz %"}, id="percent-forms"),
    pytest.param({"override_mesh|cd": "0.0001"}, None, {"override_mesh|cd": 0.0001},
                 id="override-as-extra-item"),
    pytest.param(None, {"speed|cd": {"value": "30|cd=0.0001", "override": True}},
                 {"override_speed|cd": "30|cd=0.0001"}, id="override-name-and-value"),
    pytest.param(None, {"mesh=%": {"value": "a=b\nc", "override": True}}, {"override_mesh=%": "a=b\nc"},
                 id="override-name-with-equals"),
]


@pytest.mark.parametrize("extra_meta, parameters, items", CARRIED_TEXTS)
def test_texts_with_separators_read_back_and_survive_the_clean_up(tmp_path, registry, extra_meta,
                                                                  parameters, items):
    old = f"{(datetime.now(timezone.utc) - timedelta(days=400)).isoformat()}|domain=aero|cd=0.100000"
    product = make_product(tmp_path, attrs={"prototype": {"resultsHistory": [old]}})
    ps.write_domain_results(product, "aero", {"cd": 0.4}, extra_meta=extra_meta, parameters=parameters)

    def written():
        *_, record = ps.load_product_history(product)
        assert list(record) == ["raw", "timestamp", "domain", "type", "local", "tz", "cd", *items]
        assert record["domain"] == "aero" and record["cd"] == 0.4
        assert {k: record[k] for k in items} == items
        assert datetime.fromisoformat(record["timestamp"])
        return record["raw"]

    entry = written()
    assert "\n" not in entry and "\r" not in entry
    assert read_layer(product, "prototype")["resultsHistory"] == [old, entry]
    # The clean-up dates the entry by its own time and keeps it as written.
    assert ps.clean_history(product, keep_days=30) == {
        "status": "ok", "before": 2, "after": 1, "duplicates_removed": 0, "old_removed": 1,
        "prototype_cleared": False}
    assert read_layer(product, "prototype")["resultsHistory"] == [entry]
    assert written() == entry


def test_entries_written_before_the_escapes_read_as_before(tmp_path):
    entries = [
        "2020-03-01T09:00:00+00:00|domain=aero|local=2020-03-01T10:00:00+01:00|tz=Europe/Berlin"
        "|cd=0.312000|solver=aero-cfd|note=a=b|run=3f9a0c2e71b4",
        "2020-03-02T09:00:00+00:00|domain=aero|note=x|cd=0.0001|share=50% done|k v=line\nbreak|bare",
        "20200303T090000Z|type=cost|pct=%|usd=12",
    ]
    product = make_product(tmp_path, attrs={"prototype": {"resultsHistory": entries}})
    expected = [
        [("raw", entries[0]), ("timestamp", "2020-03-01T09:00:00+00:00"), ("domain", "aero"),
         ("type", "simulated:aero"), ("local", "2020-03-01T10:00:00+01:00"), ("tz", "Europe/Berlin"),
         ("cd", 0.312), ("solver", "aero-cfd"), ("note", "a=b"), ("run", "3f9a0c2e71b4")],
        [("raw", entries[1]), ("timestamp", "2020-03-02T09:00:00+00:00"), ("domain", "aero"),
         ("type", "simulated:aero"), ("note", "x"), ("cd", 0.0001), ("share", "50% done"),
         ("k v", "line\nbreak")],
        [("raw", entries[2]), ("timestamp", "20200303T090000Z"), ("type", "cost"), ("pct", "%"),
         ("usd", 12.0), ("domain", "cost")],
    ]

    def records():
        return [list(r.items()) for r in ps.load_product_history(product)]

    assert records() == expected
    # Dated by their first field as before, the compact form too.
    days = (datetime.now(timezone.utc).date() - datetime(2020, 3, 2).date()).days
    result = ps.clean_history(product, keep_days=days)
    assert (result["after"], result["old_removed"]) == (2, 1)
    assert read_layer(product, "prototype")["resultsHistory"] == entries[1:]
    assert records() == expected[1:]


# ---------------------------------------------------------------- extra items under the entry's own keys

FP = "sha256:3f9a0c2e71b4" + "0" * 52
# Keys the reader would give the extra item's value in place of the entry's
# own (compared lower-cased by str.lower()), and one that is no such key.
OWN_KEYS = ["cd", "CD", "ä", "solver", "tz", "local", "timestamp", "raw", "domain", "type", "run",
            "override_x", "OVERRIDE_X"]


@pytest.mark.parametrize("key", [*OWN_KEYS, "note"])
def test_extra_item_under_an_own_key_does_not_replace_it(tmp_path, monkeypatch, key):
    import torvel_platform.core.solver as solver

    table = copy.deepcopy(REGISTRY)
    table["schemas"]["aero"]["kpis"]["\u00c4"] = {"usd_attr": "torvel:current:ae", "direction": "neutral"}
    install_registry(solver, lambda mod, name, fn: monkeypatch.setattr(mod, name, fn, raising=False), table)
    product = make_product(tmp_path)
    save = dict(kpis={"cd": 0.48, "\u00c4": 1.5}, parameters={"x": {"value": 30.0, "override": True}},
                provenance={"fingerprint": FP}, solver="bare")
    ps.write_domain_results(product, "aero", **save)
    extra = {key: "0.0008"}
    ps.write_domain_results(product, "aero", **save, extra_meta=extra)
    assert extra == {key: "0.0008"}

    plain, record = ps.load_product_history(product)
    assert (record["cd"], record["\u00e4"], record["solver"], record["domain"], record["type"], record["run"],
            record["override_x"]) == (0.48, 1.5, "bare", "aero", "simulated:aero", "3f9a0c2e71b4", 30.0)
    assert datetime.fromisoformat(record["timestamp"]) and datetime.fromisoformat(record["local"])
    assert record["raw"] == read_layer(product, "prototype")["resultsHistory"][-1]
    if key == "note":
        assert record.pop("note") == 0.0008
    else:
        assert "0.0008" not in record["raw"]
    times = ("raw", "timestamp", "local")
    assert {k: v for k, v in record.items() if k not in times} == {
        k: v for k, v in plain.items() if k not in times}
    assert list(record) == list(plain)
    # The rest of the save is the same as ever.
    layer = read_layer(product, "prototype")
    assert (layer["torvel:current:cd"], layer["torvel:current:ae"], layer["simulationStatus"]) == (
        0.48, 1.5, "COMPLETE")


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
    with pytest.raises(TypeError, match=r"^Argument 'keep_days' has incorrect type \(expected int, got "):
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
