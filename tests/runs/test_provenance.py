"""Provenance records, run fingerprints, attribution and image digests."""

from __future__ import annotations

import collections
import datetime as dt
import hashlib
import json

import pytest

from support.fresh import run_snippet
from torvel_platform.core import provenance
from torvel_platform.core.provenance import (
    _canonical_json,
    _sha256_file,
    build_provenance_record,
    compute_run_fingerprint,
    get_image_digest,
    with_attribution,
)

REPO_DIGEST = "ghcr.io/torvel/cfd@sha256:" + "ab" * 32
IMAGE_ID = "sha256:" + "cd" * 32
ALWAYS_KEYS = ["fingerprint", "solver_image", "case_yaml", "mesh_cache", "timestamp",
               "timestamp_local", "timestamp_zone", "solver_cert"]
INSPECT = ["image", "inspect"]


def sha(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture
def docker(fake_bin):
    """The fake container client with one image that has a repository digest
    and one that only has an id."""
    fake_bin.configure("docker", images={
        "cfd:1": {"RepoDigests": [REPO_DIGEST], "Id": IMAGE_ID},
        "local:dev": {"RepoDigests": [], "Id": IMAGE_ID},
    })
    return fake_bin


@pytest.fixture
def no_docker(fake_bin, monkeypatch):
    """No container client anywhere on PATH."""
    fake_bin.remove("docker")
    monkeypatch.setenv("PATH", str(fake_bin.bin_dir))
    return fake_bin


# ---------------------------------------------------------------- fingerprint

def test_fingerprint_of_the_defaults():
    assert compute_run_fingerprint() == sha(
        '{"case":{},"geometry":"","image":"","mesh_cache":"none","parameters":{},'
        '"solver_cert":"","solver_version":""}')


@pytest.mark.parametrize("case_yaml, case_json", [
    ("a: 1.50\nb: x\n", '{"a":1.5,"b":"x"}'),
    ("b: x\na: 1.5", '{"a":1.5,"b":"x"}'),
    ("- 1\n- 2\n", '{"case":[1,2]}'),
    ("   \n# only a comment\n", '{"case":null}'),
    ("a: [", '{"raw_case_yaml":"a: ["}'),
    ("42", '{"case":42}'),
    ("when: 2024-01-02\nt: 2024-01-02 03:04:05Z\n",
     '{"t":"2024-01-02 03:04:05+00:00","when":"2024-01-02"}'),
    ("cd: 3.0e-1\nmesh: {cells: 1.2e+6}\n", '{"cd":0.3,"mesh":{"cells":1200000}}'),
])
def test_fingerprint_hashes_the_parsed_case(case_yaml, case_json):
    expected = sha('{"case":' + case_json + ',"geometry":"","image":"","mesh_cache":"none",'
                   '"parameters":{},"solver_cert":"","solver_version":""}')
    assert compute_run_fingerprint(case_yaml=case_yaml) == expected


def test_fingerprint_covers_every_input_and_normalises_empty_ones():
    base = dict(image_digest=REPO_DIGEST, solver_version="1.2", solver_cert="verified",
                case_yaml="a: 1", parameters={"p": {"value": 1}}, geometry_hash="ab" * 32,
                mesh_cache="m1")
    fp = compute_run_fingerprint(**base)
    payload = {"image": REPO_DIGEST, "solver_version": "1.2", "solver_cert": "verified",
               "case": {"a": 1}, "parameters": {"p": {"value": 1}}, "geometry": "ab" * 32,
               "mesh_cache": "m1"}
    assert fp == sha(_canonical_json(payload))
    for key, other in [("image_digest", None), ("solver_version", ""), ("solver_cert", "missing"),
                       ("case_yaml", "a: 2"), ("parameters", None), ("geometry_hash", None),
                       ("mesh_cache", "none")]:
        assert compute_run_fingerprint(**{**base, key: other}) != fp, key
    assert compute_run_fingerprint(mesh_cache="") == compute_run_fingerprint()
    assert compute_run_fingerprint(parameters={}) == compute_run_fingerprint()
    assert compute_run_fingerprint(image_digest="") == compute_run_fingerprint()
    assert compute_run_fingerprint(geometry_hash="") == compute_run_fingerprint()


def test_fingerprint_is_the_same_in_another_process():
    args = dict(image_digest=REPO_DIGEST, case_yaml="b: x\na: 0.1\n", parameters={"é": 2.50})
    out = run_snippet(f"""
        from torvel_platform.core.provenance import compute_run_fingerprint
        print(compute_run_fingerprint(**{args!r}))
    """)
    assert out.stdout.strip() == compute_run_fingerprint(**args)


def test_case_keys_that_cannot_be_ordered_fail_the_fingerprint():
    with pytest.raises(TypeError):
        compute_run_fingerprint(case_yaml="1: a\nb: c\n")


@pytest.mark.parametrize("kwargs", [
    dict(image_digest=1), dict(solver_version=None), dict(solver_cert=b"x"),
    dict(case_yaml=None), dict(parameters=[]), dict(parameters=collections.OrderedDict()),
    dict(geometry_hash=3), dict(mesh_cache=None), dict(case_yaml=type("S", (str,), {})("a")),
    dict(unknown=1),
])
def test_fingerprint_argument_errors(kwargs):
    with pytest.raises(TypeError):
        compute_run_fingerprint(**kwargs)


def test_fingerprint_takes_keywords_only():
    with pytest.raises(TypeError):
        compute_run_fingerprint(REPO_DIGEST)


# ---------------------------------------------------------------- record

def test_record_without_container_client(no_docker):
    record = build_provenance_record("cfd:1", "")
    assert list(record) == ALWAYS_KEYS
    assert record["solver_image"] == "unknown"
    assert record["solver_cert"] == "missing"
    assert record["mesh_cache"] == "none"
    assert record["case_yaml"] == ""
    assert record["fingerprint"] == "sha256:" + sha(
        '{"case":{},"geometry":"","image":"","mesh_cache":"none","parameters":{},'
        '"solver_cert":"missing","solver_version":""}')


def test_record_with_every_key(docker, tmp_path):
    geo = tmp_path / "body.stl"
    geo.write_bytes(b"solid")
    params = {"speed": {"value": 30.0, "default": 25, "path": "/x", "override": True}}
    case = "speed: 30.0\n"
    record = build_provenance_record(
        "cfd:1", case, [geo], parameters=params, solver_version="2.1", solver_cert="verified",
        mesh_cache="mesh-7", attribution={"submitter": "u1", "job": "j9"})
    assert list(record) == ALWAYS_KEYS + ["solver_version", "geometry", "parameters",
                                          "attribution_submitter", "attribution_job"]
    geometry = hashlib.sha256(_sha256_file(geo).encode()).hexdigest()
    assert record["solver_image"] == REPO_DIGEST
    assert record["case_yaml"] == case
    assert record["geometry"] == "sha256:" + geometry
    assert record["parameters"] == _canonical_json(params)
    assert record["fingerprint"] == "sha256:" + compute_run_fingerprint(
        image_digest=REPO_DIGEST, solver_version="2.1", solver_cert="verified", case_yaml=case,
        parameters=params, geometry_hash=geometry, mesh_cache="mesh-7")
    assert all(type(v) is str for v in record.values())


def test_record_asks_for_its_fingerprint_by_keyword(no_docker, monkeypatch, tmp_path):
    geo = tmp_path / "body.stl"
    geo.write_bytes(b"solid")
    calls = []
    monkeypatch.setattr(provenance, "compute_run_fingerprint",
                        lambda *args, **kwargs: calls.append((args, kwargs)) or "f" * 64)
    record = build_provenance_record("img", "a: 1", [geo], parameters={"p": 1},
                                     solver_version="2", solver_cert="ok", mesh_cache="")
    assert record["fingerprint"] == "sha256:" + "f" * 64
    assert calls == [((), dict(image_digest=None, solver_version="2", solver_cert="ok",
                               case_yaml="a: 1", parameters={"p": 1},
                               geometry_hash=hashlib.sha256(_sha256_file(geo).encode()).hexdigest(),
                               mesh_cache=""))]


def test_record_takes_one_instant_for_its_three_times(no_docker, monkeypatch):
    seen = []
    monkeypatch.setattr(provenance, "local_iso", lambda ts: seen.append(ts) or "LOCAL")
    monkeypatch.setattr(provenance, "local_zone_name", lambda ts: seen.append(ts) or "ZONE")
    before = dt.datetime.now(dt.timezone.utc)
    record = build_provenance_record("cfd:1", "a: 1")
    ts = dt.datetime.fromisoformat(record["timestamp"])
    assert seen == [ts, ts] and seen[0] is seen[1]
    assert ts.utcoffset() == dt.timedelta(0) and record["timestamp"].endswith("+00:00")
    assert before <= ts <= dt.datetime.now(dt.timezone.utc)
    assert (record["timestamp_local"], record["timestamp_zone"]) == ("LOCAL", "ZONE")


def test_records_a_second_apart_share_the_fingerprint(no_docker, monkeypatch):
    instants = iter([dt.datetime(2026, 8, 3, 10, 29, 59, tzinfo=dt.timezone.utc),
                     dt.datetime(2026, 8, 3, 10, 30, 0, 250000, tzinfo=dt.timezone.utc)])

    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return next(instants)

    monkeypatch.setattr(provenance, "datetime", Clock)
    first = build_provenance_record("cfd:1", "a: 1")
    second = build_provenance_record("cfd:1", "a: 1")
    assert first["timestamp"] == "2026-08-03T10:29:59+00:00"
    assert second["timestamp"] == "2026-08-03T10:30:00.250000+00:00"
    assert first["fingerprint"] == second["fingerprint"]


def test_geometry_hash_order_and_unreadable_files(no_docker, tmp_path):
    (tmp_path / "a").mkdir()
    files = {name: tmp_path / name for name in ["a/b", "a.b", "B.stl", "a.stl"]}
    for name, path in files.items():
        path.write_bytes(name.encode())
    h = {name: _sha256_file(path) for name, path in files.items()}

    def geometry(paths):
        return build_provenance_record("img", "", paths).get("geometry")

    # Component by component, by code point: B.stl < a/b < a.b < a.stl.
    expected = "sha256:" + hashlib.sha256(
        (h["B.stl"] + h["a/b"] + h["a.b"] + h["a.stl"]).encode()).hexdigest()
    assert geometry(list(files.values())) == expected
    assert geometry(list(reversed(files.values()))) == expected
    missing = tmp_path / "missing.stl"
    only_a = "sha256:" + hashlib.sha256(h["a.stl"].encode()).hexdigest()
    assert geometry([missing, files["a.stl"]]) == only_a
    twice = "sha256:" + hashlib.sha256((h["a.stl"] * 2).encode()).hexdigest()
    assert geometry([files["a.stl"], files["a.stl"]]) == twice
    unread = build_provenance_record("img", "", [missing, tmp_path])
    assert "geometry" not in unread
    assert unread["fingerprint"] == build_provenance_record("img", "", [])["fingerprint"]


def test_geometry_given_as_text_is_not_converted(no_docker, tmp_path):
    with pytest.raises(AttributeError):
        build_provenance_record("img", "", [str(tmp_path / "x.stl")])


@pytest.mark.parametrize("kwargs, expected", [
    (dict(mesh_cache=""), {"mesh_cache": "none"}),
    (dict(solver_cert=""), {"solver_cert": ""}),
    (dict(parameters={}), {}),
    (dict(solver_version=""), {}),
])
def test_empty_inputs_are_recorded_as_the_defaults_hash_them(no_docker, kwargs, expected):
    record = build_provenance_record("img", "", **kwargs)
    assert list(record) == ALWAYS_KEYS
    assert {k: record[k] for k in expected} == expected
    fp = compute_run_fingerprint(solver_cert=record["solver_cert"], mesh_cache=record["mesh_cache"])
    assert record["fingerprint"] == "sha256:" + fp


@pytest.mark.parametrize("attribution, added", [
    ({"submitter": " u123 ", "job": 7}, {"attribution_submitter": "u123", "attribution_job": "7"}),
    ({"submitter": "u1", "job": "  "}, {"attribution_submitter": "u1"}),
    ({"job": "j1"}, {}),
    ({"submitter": 0, "job": "j1"}, {}),
    ({"submitter": None}, {}),
    ({}, {}),
    (None, {}),
])
def test_record_attribution(no_docker, attribution, added):
    record = build_provenance_record("img", "a: 1", attribution=attribution)
    assert {k: v for k, v in record.items() if k.startswith("attribution_")} == added
    assert record["fingerprint"] == build_provenance_record("img", "a: 1")["fingerprint"]


@pytest.mark.parametrize("args, kwargs", [
    ((None, ""), {}),
    (("img", None), {}),
    (("img", "", ()), {}),
    (("img", "", "x.stl"), {}),
    (("img", ""), dict(parameters=[])),
    (("img", ""), dict(solver_version=None)),
    (("img", ""), dict(solver_cert=None)),
    (("img", ""), dict(mesh_cache=None)),
    (("img", ""), dict(attribution="u1")),
    (("img", ""), dict(attribution=collections.OrderedDict(submitter="u"))),
    (("img", ""), dict(other=1)),
    (("img", "", None, None), {}),
    (("img",), {}),
])
def test_record_argument_errors_come_before_any_work(docker, args, kwargs):
    with pytest.raises(TypeError):
        build_provenance_record(*args, **kwargs)
    assert docker.calls("docker") == []


# ---------------------------------------------------------------- attribution

def test_with_attribution_without_attribution(docker):
    record = {"fingerprint": "sha256:x"}
    assert with_attribution(record, {}) is record
    assert with_attribution(record, None) is record
    empty = with_attribution(None, None)
    assert empty == {} and empty is not with_attribution(None, None)
    assert with_attribution({}, {}) == {}
    assert docker.calls("docker") == []


def test_with_attribution_copies_the_record(docker):
    record = {"fingerprint": "sha256:f", "solver_image": "x", "attribution_job": "old"}
    out = with_attribution(record, {"submitter": " u7 ", "job": ""})
    assert out is not record
    assert out == {"fingerprint": "sha256:f", "solver_image": "x", "attribution_job": "old",
                   "attribution_submitter": "u7"}
    assert record == {"fingerprint": "sha256:f", "solver_image": "x", "attribution_job": "old"}
    assert with_attribution(record, {"job": "j"}) == record
    assert docker.calls("docker") == []


def test_with_attribution_builds_a_record_when_there_is_none(docker):
    out = with_attribution({}, {"submitter": "u1", "job": "j2"}, image="cfd:1", case_yaml="a: 1")
    assert list(out) == ALWAYS_KEYS + ["attribution_submitter", "attribution_job"]
    assert out["solver_image"] == REPO_DIGEST
    assert out["case_yaml"] == "a: 1"
    assert out["fingerprint"] == "sha256:" + compute_run_fingerprint(
        image_digest=REPO_DIGEST, solver_cert="missing", case_yaml="a: 1")
    assert docker.calls("docker")[0][:3] == INSPECT + ["cfd:1"]


@pytest.mark.parametrize("args, kwargs", [
    (([], None), {}),
    ((None, "u"), {}),
    ((None, None), dict(image=None)),
    ((None, None), dict(case_yaml=1)),
    ((None, None, "img"), {}),
])
def test_with_attribution_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        with_attribution(*args, **kwargs)


# ---------------------------------------------------------------- image digest

@pytest.mark.parametrize("image, expected, formats", [
    ("cfd:1", REPO_DIGEST, ["{{index .RepoDigests 0}}"]),
    ("local:dev", IMAGE_ID, ["{{index .RepoDigests 0}}", "{{.Id}}"]),
    ("absent:1", None, ["{{index .RepoDigests 0}}", "{{.Id}}"]),
    ("", None, ["{{index .RepoDigests 0}}", "{{.Id}}"]),
])
def test_image_digest_queries(docker, image, expected, formats):
    assert get_image_digest(image) == expected
    assert docker.calls("docker") == [INSPECT + [image, "--format", f] for f in formats]


def test_image_digest_when_the_client_prints_nothing(docker):
    docker.configure("docker", override={"image inspect": {"stdout": "  \n", "exit": 0}})
    assert get_image_digest("cfd:1") is None
    assert len(docker.calls("docker")) == 2


def test_image_digest_without_client(no_docker):
    assert get_image_digest("cfd:1") is None


@pytest.mark.parametrize("image", ["-x", "--help", "--format={{.Id}}"])
def test_image_digest_refuses_option_like_references(docker, image):
    assert get_image_digest(image) is None
    assert docker.calls("docker") == []


@pytest.mark.parametrize("image", [None, b"cfd:1", type("S", (str,), {})("cfd:1")])
def test_image_digest_argument_errors(image):
    with pytest.raises(TypeError):
        get_image_digest(image)


@pytest.mark.slow
def test_image_digest_stops_after_a_timed_out_query(docker):
    docker.configure("docker", override={"image inspect": {"sleep": 12, "stdout": IMAGE_ID}})
    assert get_image_digest("cfd:1") is None
    assert len(docker.calls("docker")) == 1


def test_module_binds_its_services_at_load():
    for name in ["hashlib", "_json", "subprocess", "datetime", "timezone", "Path",
                 "local_iso", "local_zone_name"]:
        assert hasattr(provenance, name), name
    assert provenance._json is json
