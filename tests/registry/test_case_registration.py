"""Registering, removing and listing user solvers against the fake docker:
contract read out of the image, image digest, signed certificate, user
registry written and caches dropped."""

from __future__ import annotations

import json
import logging

import pytest
import yaml

from support.registry_docs import contract, dump
from torvel_platform.core import solver, solver_seal

DIGEST = "4f" * 32


@pytest.fixture(autouse=True)
def secret(tmp_path, monkeypatch):
    path = tmp_path / "seal" / ".signing-secret"
    monkeypatch.setattr(solver_seal, "_SIGNING_SECRET_PATH", path)
    return path


@pytest.fixture
def images(fake_bin):
    """ref -> (solver.yaml document or None, repository digests or None);
    every listed image is on the host."""
    def serve(table):
        fake_bin.configure(
            "docker",
            images={ref: {"Architecture": "amd64", "Os": "linux", "RepoDigests": digests}
                    for ref, (_, digests) in table.items()},
            files={ref: {"/solver/solver.yaml": dump(doc) if isinstance(doc, dict) else doc}
                   for ref, (doc, _) in table.items() if doc is not None},
        )
    return serve


def user_file_doc(reg):
    return yaml.safe_load(reg.user_file.read_text(encoding="utf-8")) if reg.user_file.exists() else None


def digest_calls(fake_bin):
    return [argv for argv in fake_bin.calls("docker") if argv[:2] == ["image", "inspect"] and "{{json .RepoDigests}}" in argv]


def test_registration_end_to_end(reg, images, fake_bin, monkeypatch):
    ref = "lab/torvel-solver-cfd:1.2"
    doc = contract("CFD", scope={"products": ["sedan"], "sub_components": []})
    images({ref: (doc, [f"lab/torvel-solver-cfd@sha256:{DIGEST}"])})
    reg.defaults({"builtin": {"image": "lab/builtin:1", "tier": "builtin"}})
    monkeypatch.setattr(solver, "_IN_MEMORY_CACHE", {"cfd": {"stale": True}, "keep": {"x": 1}})
    monkeypatch.setattr(solver, "_kpi_domains_cache", {"cd": {"aero"}})
    assert solver.all_solver_aliases() == ["builtin"]

    result = solver.register_external_solver(ref)

    assert result["status"] == "ok"
    entry = result["solver"]
    assert list(entry)[-2:] == ["alias", "cert"] and entry["alias"] == "cfd"
    assert (entry["image"], entry["name"], entry["tier"]) == (ref, "CFD", "community")
    payload = json.loads(entry["cert"]["payload"])
    assert payload["image"] == ref and payload["image_digest"] == DIGEST and payload["alias"] == "cfd"
    assert payload["scope"] == {"products": ["sedan"], "sub_components": []}

    stored = user_file_doc(reg)["solvers"]["cfd"]
    assert stored == entry
    assert solver_seal.verify_solver_cert(stored) == "verified"
    assert solver._IN_MEMORY_CACHE == {"keep": {"x": 1}}
    assert solver._kpi_domains_cache is None
    assert solver.all_solver_aliases() == ["builtin", "cfd"]
    assert digest_calls(fake_bin) == [["image", "inspect", ref, "--format", "{{json .RepoDigests}}"]]


@pytest.mark.parametrize("ref, alias", [
    ("lab/torvel-solver-cfd:1.2", "cfd"),
    ("lab/solver-wind:latest", "wind"),
    ("reg.example:5000/lab/torvel-solver-cfd", "cfd"),
    ("my-solver-beam", "my-beam"),
    (f"lab/thermo@sha256:{DIGEST}", "thermo@sha256"),
])
def test_alias_derived_from_the_image(reg, images, ref, alias):
    images({ref: (contract(), None)})
    assert solver.register_external_solver(ref)["solver"]["alias"] == alias


@pytest.mark.parametrize("given, stored", [("my-cfd", "my-cfd"), ("solver-x", "solver-x"), ("", "cfd"), (None, "cfd")])
def test_explicit_alias_is_kept_unchanged(reg, images, given, stored):
    images({"lab/solver-cfd:1": (contract(), None)})
    assert solver.register_external_solver("lab/solver-cfd:1", given)["solver"]["alias"] == stored
    assert list(user_file_doc(reg)["solvers"]) == [stored]


def test_locally_built_image_is_registered_without_certificate(reg, images):
    images({"local-cfd": (contract(), None)})
    entry = solver.register_external_solver("local-cfd")["solver"]
    assert list(entry)[-1] == "alias" and "cert" not in entry
    assert solver_seal.verify_solver_cert(entry) == "missing"


@pytest.mark.parametrize("case", ["scope_is_a_list", "secret_unwritable"])
def test_signing_failure_registers_without_certificate(reg, images, secret, case):
    doc = contract()
    if case == "scope_is_a_list":
        doc["scope"] = ["sedan"]
    else:
        secret.parent.write_text("a file where the secret's folder belongs")
    images({"lab/cfd:1": (doc, [f"lab/cfd@sha256:{DIGEST}"])})
    result = solver.register_external_solver("lab/cfd:1")
    assert result["status"] == "ok" and "cert" not in result["solver"]
    assert "cert" not in user_file_doc(reg)["solvers"]["cfd"]


def test_registering_again_replaces_the_entry(reg, images):
    images({"lab/cfd:1": (contract("First"), [f"lab/cfd@sha256:{DIGEST}"]),
            "lab/cfd:2": (contract("Second"), [f"lab/cfd@sha256:{'aa' * 32}"])})
    solver.register_external_solver("lab/cfd:1")
    solver.register_external_solver("lab/cfd:2")
    stored = user_file_doc(reg)["solvers"]
    assert list(stored) == ["cfd"] and stored["cfd"]["name"] == "Second"
    assert json.loads(stored["cfd"]["cert"]["payload"])["image_digest"] == "aa" * 32


@pytest.mark.parametrize("ref, doc, message", [
    ("lab/cfd:1", None, "No valid solver.yaml found in lab/cfd:1. See {url} for the spec."),
    ("lab/cfd:1", "- not a mapping\n", "No valid solver.yaml found in lab/cfd:1. See {url} for the spec."),
    ("lab/cfd:1", contract(kpis={}), "No 'kpis' section in solver.yaml for lab/cfd:1. Every solver must "
                                     "declare its KPIs inline in solver.yaml. See {url} for the spec."),
    ("lab/builtin:2", contract(), "Cannot register 'builtin' — a built-in solver already uses this name."),
    ("lab/torvel-solver-:1", contract(), "Cannot derive a solver alias from 'lab/torvel-solver-:1' — register "
                                         "it with an explicit alias."),
])
def test_registration_refusals_write_nothing(reg, images, fake_bin, ref, doc, message):
    reg.defaults({"builtin": {"image": "lab/builtin:1"}})
    reg.user({"kept": {"name": "Kept", "image": "k"}})
    before = reg.user_file.read_bytes()
    images({ref: (doc, [f"lab/x@sha256:{DIGEST}"])})

    result = solver.register_external_solver(ref)

    assert result == {"status": "error", "class": "configuration",
                      "message": message.format(url=solver._SOLVER_CONTRACT_URL)}
    assert reg.user_file.read_bytes() == before
    assert digest_calls(fake_bin) == []


def test_image_that_reads_as_an_option_never_reaches_docker(reg, fake_bin):
    result = solver.register_external_solver("--privileged")
    assert result["status"] == "error" and "must not begin with '-'" in result["message"]
    assert fake_bin.calls("docker") == []
    assert solver._get_image_digest("-x") is None and fake_bin.calls("docker") == []


def test_unreadable_user_registry_is_reported_and_kept(reg, images):
    reg.user(text="solvers: [unclosed\n")
    images({"lab/cfd:1": (contract(), None)})
    result = solver.register_external_solver("lab/cfd:1")
    assert result["status"] == "error" and str(reg.user_file) in result["message"]
    assert reg.user_file.read_text() == "solvers: [unclosed\n"


@pytest.mark.parametrize("kwargs, param", [({"image": None}, "image"), ({"image": "x", "alias": 3}, "alias")])
def test_register_argument_types(reg, fake_bin, kwargs, param):
    with pytest.raises(TypeError, match=param):
        solver.register_external_solver(**kwargs)
    assert fake_bin.calls("docker") == []


# ---------------------------------------------------------------- removal and listing

def test_unregister_twice(reg, monkeypatch):
    reg.user({"a": {"name": "A"}, "b": {"name": "B"}})
    monkeypatch.setattr(solver, "_IN_MEMORY_CACHE", {"a": {"name": "A"}})
    monkeypatch.setattr(solver, "_kpi_domains_cache", {})
    assert solver.all_solver_aliases() == ["a", "b"]

    assert solver.unregister_external_solver("a") == {"status": "ok", "message": "Unregistered solver 'a'."}
    assert list(user_file_doc(reg)["solvers"]) == ["b"]
    assert solver._IN_MEMORY_CACHE == {} and solver._kpi_domains_cache is None
    assert solver.all_solver_aliases() == ["b"]
    assert solver.unregister_external_solver("a") == {"status": "error",
                                                      "message": "No registered solver named 'a'."}
    assert solver.unregister_external_solver("a\udce9") == {"status": "error",
                                                             "message": "No registered solver named 'a\udce9'."}


def test_lines_go_through_the_module_logger(reg, images, monkeypatch, caplog):
    monkeypatch.setattr(solver, "logger", logging.getLogger("torvel.rebound"))
    caplog.set_level(logging.INFO, logger="torvel.rebound")
    images({"lab/cfd:1": (contract(), None)})
    solver.register_external_solver("lab/cfd:1")
    solver.unregister_external_solver("cfd")
    assert [r.getMessage() for r in caplog.records if r.name == "torvel.rebound"] == [
        "Registered external solver 'cfd' from lab/cfd:1", "Unregistered external solver 'cfd'"]


def test_builtin_solver_cannot_be_removed(reg):
    reg.defaults({"cfd": {"image": "lab/cfd:1"}})
    reg.user({"cfd": {"name": "shadowed"}})
    before = reg.user_file.read_bytes()
    assert solver.unregister_external_solver("cfd") == {
        "status": "error", "message": "'cfd' is a built-in solver and cannot be removed."}
    assert reg.user_file.read_bytes() == before


def test_listing_reads_the_user_file(reg):
    reg.defaults({"cfd": {"image": "lab/cfd:1"}})
    reg.user({"cfd": {"name": "shadowed", "alias": "old", "image": "u"}, "wind": {"name": "W"}})
    reg.mirror({"wind": "mirror/wind:1"})
    listed = solver.list_external_solvers()
    assert listed == [{"name": "shadowed", "alias": "cfd", "image": "u"}, {"name": "W", "alias": "wind"}]
    assert list(listed[0]) == ["name", "alias", "image"]
    assert "alias" not in solver._load_user_registry()["wind"]


def test_listing_leaves_out_entries_that_are_not_mappings(reg, caplog_solver):
    reg.user(text="solvers:\n  bad: just text\n  empty:\n  good: {name: G}\n")
    assert solver.list_external_solvers() == [{"name": "G", "alias": "good"}]
    assert "Solver 'bad' in the user registry is not a mapping - ignored" in caplog_solver.text


def test_listing_without_user_registry(reg):
    assert solver.list_external_solvers() == []


# ---------------------------------------------------------------- image digest

@pytest.mark.parametrize("digests, expected", [
    ([f"lab/cfd@sha256:{DIGEST}"], DIGEST),
    (["no-digest", f"lab/cfd@sha256: {DIGEST} "], DIGEST),
    ([], None),
    (None, None),
    (["lab/cfd@sha512:abc"], None),
    ([1, 2], None),
])
def test_image_digest(reg, images, digests, expected):
    images({"lab/cfd:1": (None, digests)})
    assert solver._get_image_digest("lab/cfd:1") == expected


@pytest.mark.parametrize("case", ["unknown image", "not json", "no docker"])
def test_image_digest_failures_give_none(reg, fake_bin, monkeypatch, case):
    if case == "not json":
        fake_bin.configure("docker", override={"image inspect": {"stdout": "{oops", "exit": 0}})
    elif case == "no docker":
        fake_bin.remove("docker")
        monkeypatch.setenv("PATH", str(fake_bin.bin_dir))  # never the host's own client
    assert solver._get_image_digest("lab/cfd:1") is None
