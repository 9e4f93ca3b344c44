"""The per-run record layer result.usda and run identifiers."""

from __future__ import annotations

import collections
import datetime as dt
import shutil
from pathlib import Path

import pytest
from pxr import Sdf, Usd

from support.usd_product import build_product
from torvel_platform import schema as host_schema
from torvel_platform.core import run_ledger
from torvel_platform.core.provenance import _canonical_json
from torvel_platform.core.run_ledger import _make_run_id, write_run_record

UTC = dt.timezone.utc
WHEN = dt.datetime(2026, 4, 19, 5, 10, 10, 123456, tzinfo=UTC)
RUN_ID = "run_aero_20260419T051010123456"
PROVENANCE = {"fingerprint": "sha256:" + "ab" * 32, "solver_image": "cfd@sha256:1",
              "case_yaml": "a: 1\n", "timestamp": "2026-04-19T05:10:10+00:00",
              "nothing": None, "nested": {"a": 1}, "listed": [1], "count": 3}
PARAMETERS = {"speed": {"value": 30.0, "default": 25, "path": "/in/speed", "override": True}}
ASSUMPTIONS = {"rho": {"value": 1.225, "unit": "kg/m3"}, "model": {"value": "k-omega"}}


_open_stages: list[Usd.Stage] = []


def read_record(outcome) -> tuple[Usd.Prim, Sdf.Layer]:
    """The run prim of a written record, read back from disk."""
    layer = Sdf.Layer.OpenAsAnonymous(outcome["layer"])
    stage = Usd.Stage.Open(layer)
    _open_stages[:] = [stage]  # a prim lives as long as its stage
    prims = [p for p in stage.Traverse() if p.GetPath().pathElementCount == 3]
    assert len(prims) == 1
    return prims[0], layer


def attrs(prim: Usd.Prim) -> dict[str, tuple[str, object]]:
    return {a.GetName(): (str(a.GetTypeName()), a.Get()) for a in prim.GetAuthoredAttributes()}


def test_written_record_read_back_from_disk(product, schemas, host_tz):
    host_tz("Europe/London")
    result = {"status": "success", "converged": True, "cells": 1_200_000, "cd": 0.31,
              "error": None, "provenance": {"fingerprint": "x"}, "series": [1, 2],
              "Range_km": 512, "note": ("a", 1)}
    outcome = write_run_record(product, result, "aero", "cfd-openfoam", provenance=PROVENANCE,
                               parameters=PARAMETERS, assumptions=ASSUMPTIONS, timestamp=WHEN)
    path = product.parent / "runs" / "cfd-openfoam" / "20260419T051010123456" / "result.usda"
    assert list(outcome) == ["status", "layer", "run_id", "attributes_written"]
    assert outcome == {"status": "written", "layer": str(path), "run_id": RUN_ID,
                       # 6 scalars, 2 KPIs, 5 provenance entries, the parameters
                       "attributes_written": 14}

    prim, layer = read_record(outcome)
    assert str(prim.GetPath()) == f"/Vehicle/SimulationRuns/{RUN_ID}"
    assert prim.GetTypeName() == "Scope"
    assert prim.GetParent().GetTypeName() == "Scope"
    assert prim.GetParent().GetParent().GetTypeName() == "Xform"
    assert not layer.defaultPrim and list(layer.subLayerPaths) == []
    assert attrs(prim) == {
        "torvel:run:domain": ("string", "aero"),
        "torvel:run:solver": ("string", "cfd-openfoam"),
        "torvel:run:timestamp": ("string", "2026-04-19T05:10:10.123456+00:00"),
        "torvel:run:timestamp_local": ("string", "2026-04-19T06:10:10.123456+01:00"),
        "torvel:run:timestamp_zone": ("string", "Europe/London"),
        "torvel:run:status": ("string", "success"),
        "torvel:run:converged": ("bool", True),
        "torvel:run:cells": ("int", 1_200_000),
        "torvel:run:cd": ("double", 0.31),
        "torvel:run:Range_km": ("int", 512),
        "torvel:run:note": ("string", "('a', 1)"),
        "torvel:kpi:cd": ("double", 0.31),
        "torvel:kpi:Range_km": ("double", 512.0),
        "torvel:run:provenance:fingerprint": ("string", PROVENANCE["fingerprint"]),
        "torvel:run:provenance:solver_image": ("string", "cfd@sha256:1"),
        "torvel:run:provenance:case_yaml": ("string", "a: 1\n"),
        "torvel:run:provenance:timestamp": ("string", "2026-04-19T05:10:10+00:00"),
        "torvel:run:provenance:count": ("string", "3"),
        "torvel:run:parameters": ("string", _canonical_json(PARAMETERS)),
        "torvel:run:assumptions:rho:value": ("double", 1.225),
        "torvel:run:assumptions:rho:unit": ("string", "kg/m3"),
        "torvel:run:assumptions:model:value": ("string", "k-omega"),
    }


def test_the_product_files_are_not_changed(product, schemas):
    files = sorted(product.parent.rglob("*.usda"))
    before = [f.read_bytes() for f in files]
    outcome = write_run_record(str(product), {"cd": 0.3}, "aero", "cfd", timestamp=WHEN)
    assert [f.read_bytes() for f in files] == before
    assert outcome["layer"] not in [str(f) for f in files]


@pytest.mark.parametrize("value, usd_type", [
    (True, "bool"),
    (False, "bool"),
    (2**31 - 1, "int"),
    (-(2**31), "int"),
    (2**31, "int64"),           # never dropped for being outside 32 bits
    (-(2**40), "int64"),
    (2**63 - 1, "int64"),
    (2**64, "string"),
    (1.5, "double"),
    (float("inf"), "double"),
    ("text", "string"),
    (Path("/x/y"), "string"),
])
def test_scalar_types(product, schemas, value, usd_type):
    outcome = write_run_record(product, {"v": value}, "x", "s", timestamp=WHEN)
    assert outcome["attributes_written"] == 1
    prim, _ = read_record(outcome)
    got_type, got = attrs(prim)["torvel:run:v"]
    assert got_type == usd_type
    assert got == (str(value) if usd_type == "string" else value)


def test_one_bad_scalar_costs_only_itself(product, schemas):
    result = {"bad name!": 1, "ok": 2, "also bad/": "x", "last": 3.5}
    outcome = write_run_record(product, result, "x", "s", timestamp=WHEN)
    assert outcome["status"] == "written"
    assert outcome["attributes_written"] == 2
    names = set(attrs(read_record(outcome)[0]))
    assert {"torvel:run:ok", "torvel:run:last"} <= names
    assert not any("bad" in n for n in names)


def test_a_result_key_named_like_a_run_fact_wins(product, schemas):
    outcome = write_run_record(product, {"solver": "from-result", "domain": "d2"}, "aero",
                               "cfd", timestamp=WHEN)
    got = attrs(read_record(outcome)[0])
    assert got["torvel:run:solver"] == ("string", "from-result")
    assert got["torvel:run:domain"] == ("string", "d2")


@pytest.mark.parametrize("domain, run_id", [
    ("cruise", "run_cruise_20260419T051010123456"),
    ("step-steer", "run_step_steer_20260419T051010123456"),
    ("lateral g", "run_lateral_g_20260419T051010123456"),
    ("a:b.c--d", "run_a_b_c__d_20260419T051010123456"),
    ("crème", "run_cr_me_20260419T051010123456"),
    ("", "run__20260419T051010123456"),
])
def test_run_ids(domain, run_id):
    assert _make_run_id(domain, WHEN) == run_id
    assert _make_run_id(manoeuvre=domain, ts_utc=WHEN) == run_id


def test_run_id_time_is_not_converted():
    ts = dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    assert _make_run_id("x", ts) == "run_x_20260102T030405000000"


def test_runs_apart_by_microseconds_get_their_own_records(product, schemas):
    first = write_run_record(product, {"i": 1}, "aero", "cfd", timestamp=WHEN)
    second = write_run_record(product, {"i": 2}, "aero", "cfd",
                              timestamp=WHEN + dt.timedelta(microseconds=1))
    assert first["run_id"] != second["run_id"]
    assert first["layer"] != second["layer"]
    assert attrs(read_record(first)[0])["torvel:run:i"] == ("int", 1)
    assert attrs(read_record(second)[0])["torvel:run:i"] == ("int", 2)


def test_an_existing_record_is_cleared(product, schemas):
    first = write_run_record(product, {"old": 1}, "aero", "cfd", timestamp=WHEN)
    second = write_run_record(product, {"new": 2}, "other", "cfd", timestamp=WHEN)
    assert first["layer"] == second["layer"]
    prim, layer = read_record(second)
    assert "run_other_" in prim.GetName()
    assert "torvel:run:old" not in attrs(prim) and "torvel:run:new" in attrs(prim)


def test_default_time_is_now_in_utc(product, schemas):
    before = dt.datetime.now(UTC)
    outcome = write_run_record(product, {}, "aero", "cfd")
    stamp = attrs(read_record(outcome)[0])["torvel:run:timestamp"][1]
    assert before <= dt.datetime.fromisoformat(stamp) <= dt.datetime.now(UTC)
    assert stamp.endswith("+00:00")


@pytest.mark.parametrize("empty", [None, {}])
def test_empty_extras_write_nothing(product, schemas, empty):
    outcome = write_run_record(product, {}, "aero", "cfd", empty, empty, empty, WHEN)
    assert outcome["attributes_written"] == 0
    assert sorted(attrs(read_record(outcome)[0])) == sorted(
        f"torvel:run:{k}" for k in ["domain", "solver", "timestamp", "timestamp_local",
                                    "timestamp_zone"])


def test_provenance_without_scalars_writes_nothing(product, schemas):
    outcome = write_run_record(product, {}, "aero", "cfd",
                               provenance={"a": None, "b": {}, "c": [1]}, timestamp=WHEN)
    assert outcome["attributes_written"] == 0
    assert not any("provenance" in n for n in attrs(read_record(outcome)[0]))


def test_kpis_of_a_domain_without_schema_or_kpis(product, schemas):
    for domain in ["unknown", "no-kpis"]:
        outcome = write_run_record(product, {"cd": 0.3}, domain, "cfd", timestamp=WHEN)
        assert outcome["attributes_written"] == 1
        assert not any(n.startswith("torvel:kpi:") for n in attrs(read_record(outcome)[0]))


def test_kpis_match_case_insensitively_in_declared_order(product, schemas):
    outcome = write_run_record(product, {"RANGE_KM": "480.5", "CD": 0.28}, "aero", "cfd",
                               timestamp=WHEN)
    got = attrs(read_record(outcome)[0])
    assert got["torvel:kpi:cd"] == ("double", 0.28)
    assert got["torvel:kpi:Range_km"] == ("double", 480.5)


@pytest.mark.parametrize("entry, written", [
    ({"value": 1.2, "unit": "m"}, {":value": ("double", 1.2), ":unit": ("string", "m")}),
    ({"value": 3}, {":value": ("double", 3.0)}),
    ({"value": "k-eps", "unit": ""}, {":value": ("string", "k-eps")}),
    # Neither text nor a number: written as its text, not lost.
    ({"unit": "m"}, {":value": ("string", "None"), ":unit": ("string", "m")}),
    ({"value": [1, 2]}, {":value": ("string", "[1, 2]")}),
    ({"value": {"a": 1}}, {":value": ("string", "{'a': 1}")}),
    ("not a mapping", {}),
])
def test_assumptions(product, schemas, entry, written):
    outcome = write_run_record(product, {}, "aero", "cfd", assumptions={"a": entry},
                               timestamp=WHEN)
    assert outcome["attributes_written"] == 0
    got = {n[len("torvel:run:assumptions:a"):]: v for n, v in attrs(read_record(outcome)[0]).items()
           if n.startswith("torvel:run:assumptions:")}
    assert got == written


def test_one_bad_assumption_costs_only_itself(product, schemas):
    assumptions = {"bad key!": {"value": 1.0}, "huge": {"value": 10**400, "unit": "x"},
                   "ok": {"value": 2.0}}
    outcome = write_run_record(product, {"cd": 0.3}, "aero", "cfd", assumptions=assumptions,
                               timestamp=WHEN)
    assert outcome["status"] == "written"
    got = attrs(read_record(outcome)[0])
    assert got["torvel:run:assumptions:ok:value"] == ("double", 2.0)
    assert not any("bad" in n for n in got)


def test_missing_root_file_is_skipped(tmp_path, schemas):
    missing = tmp_path / "car" / "car.usda"
    outcome = write_run_record(missing, {"cd": 1.0}, "aero", "cfd", timestamp=WHEN)
    assert outcome == {"status": "skipped", "reason": f"root USD not found: {missing}",
                       "layer": None, "run_id": "", "attributes_written": 0}
    assert list(outcome) == ["status", "reason", "layer", "run_id", "attributes_written"]
    assert not missing.parent.exists()


def test_root_without_default_prim_is_skipped(tmp_path, schemas):
    root = build_product(tmp_path / "products", "car", default_prim=False).root
    outcome = write_run_record(root, {"cd": 1.0}, "aero", "cfd", timestamp=WHEN)
    assert outcome == {"status": "skipped", "reason": "root stage has no defaultPrim",
                       "layer": None, "run_id": "", "attributes_written": 0}
    assert not (root.parent / "runs").exists()


def test_an_unreadable_record_file_is_skipped_and_kept(product, schemas):
    record = product.parent / "runs" / "cfd" / "20260419T051010123456" / "result.usda"
    record.parent.mkdir(parents=True)
    record.write_text("#usda 1.0\n(\n  this is not usda\n")
    outcome = write_run_record(product, {"cd": 1.0}, "aero", "cfd", timestamp=WHEN)
    assert outcome == {"status": "skipped", "reason": f"cannot open/create layer {record}",
                       "layer": None, "run_id": RUN_ID, "attributes_written": 0}
    assert record.read_text() == "#usda 1.0\n(\n  this is not usda\n"


def test_a_failed_save_is_reported(product, schemas, monkeypatch):
    folder = product.parent / "runs" / "cfd" / "20260419T051010123456"

    def extract_kpis(result, kpis):
        # The run folder turns into a file while the record is filled.
        shutil.rmtree(folder)
        folder.write_text("in the way")
        return {}

    monkeypatch.setattr(host_schema, "extract_kpis", extract_kpis)
    outcome = write_run_record(product, {"cd": 1.0}, "aero", "cfd", timestamp=WHEN)
    assert outcome == {"status": "skipped",
                       "reason": f"cannot save layer {folder / 'result.usda'}",
                       "layer": None, "run_id": RUN_ID, "attributes_written": 0}


@pytest.mark.parametrize("service, failure", [
    ("extract_kpis", lambda result, kpis: None),
    ("extract_kpis", lambda result, kpis: {"cd": "not a number"}),
])
def test_service_failures_reach_the_caller(product, schemas, monkeypatch, service, failure):
    monkeypatch.setattr(host_schema, service, failure)
    with pytest.raises((AttributeError, ValueError)):
        write_run_record(product, {"cd": 1.0}, "aero", "cfd", timestamp=WHEN)


def test_parameters_that_cannot_be_ordered_fail_the_write(product, schemas):
    with pytest.raises(TypeError):
        write_run_record(product, {}, "aero", "cfd", parameters={"a": 1, 2: 3}, timestamp=WHEN)


@pytest.mark.parametrize("kwargs", [
    dict(usda_path=1),
    dict(usda_path=b"/x/car.usda"),
    dict(result=collections.OrderedDict()),
    dict(result=None),
    dict(domain=None),
    dict(solver=b"cfd"),
    dict(provenance=[]),
    dict(assumptions="a"),
    dict(parameters=collections.OrderedDict(a=1)),
    dict(timestamp="2026-04-19T05:10:10+00:00"),
    dict(timestamp=dt.date(2026, 4, 19)),
])
def test_argument_errors_come_before_anything_is_read(tmp_path, kwargs):
    args = dict(usda_path=tmp_path / "missing.usda", result={}, domain="aero", solver="cfd")
    args.update(kwargs)
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        write_run_record(**args)


def test_module_binds_its_services_at_load():
    for name in ["re", "datetime", "timezone", "Path", "Sdf", "Usd", "UsdGeom"]:
        assert hasattr(run_ledger, name), name


def test_with_the_registry_itself(product, fake_bin):
    # No solver contract on this host: the registry knows no KPI schema for the domain.
    outcome = write_run_record(product, {"cd": 0.3, "status": "success"}, "aero", "aero-rans",
                               timestamp=WHEN)
    assert outcome["status"] == "written"
    assert outcome["attributes_written"] == 2
    assert not any(n.startswith("torvel:kpi:") for n in attrs(read_record(outcome)[0]))
