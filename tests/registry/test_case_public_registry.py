"""The public registry document over loopback HTTP: fetch, listing and tier
promotion of user solvers."""

from __future__ import annotations

import logging

import pytest
import yaml

from support.registry_docs import dump
from torvel_platform import net
from torvel_platform.core import solver

DOC = "/solvers/registry.yaml"


@pytest.fixture
def public(http_server):
    """Serve a public registry document (text or mapping); returns its address."""
    def serve(body, status=200):
        http_server.route(DOC, status=status, body=body if isinstance(body, (str, bytes)) else dump(body))
        return http_server.url + DOC
    return serve


def user_tiers(reg):
    return {a: e.get("tier") for a, e in yaml.safe_load(reg.user_file.read_text())["solvers"].items()}


def test_listing_returns_the_document_solvers(reg, public):
    url = public({"solvers": {"cfd": {"tier": "validated", "image": "lab/cfd:1", "notes": "x"}},
                  "other": 1})
    assert solver.list_public_solvers(url) == {
        "status": "ok", "solvers": {"cfd": {"tier": "validated", "image": "lab/cfd:1", "notes": "x"}}}
    assert solver._fetch_public_registry(registry_url=url) == (
        {"cfd": {"tier": "validated", "image": "lab/cfd:1", "notes": "x"}}, None)


@pytest.mark.parametrize("body", ["", "- a\n- b\n", "solvers: [a]\n", "solvers:\n", "just text\n"])
def test_wrong_shape_is_invalid_format(reg, public, body):
    url = public(body)
    assert solver._fetch_public_registry(url) == (None, "Invalid registry format")
    assert solver.list_public_solvers(url) == {"status": "error", "message": "Invalid registry format"}


@pytest.mark.parametrize("body, status", [
    (b"solvers: {\xff: 1}\n", 200),           # not UTF-8
    ("solvers: [unclosed\n", 200),             # YAML syntax error
    ("gone", 404),
])
def test_bad_download_or_parse_cannot_reach(reg, public, body, status, caplog):
    caplog.set_level(logging.DEBUG, logger="torvel.solver")
    url = public(body, status)
    solvers, error = solver._fetch_public_registry(url)
    assert solvers is None and error.startswith("Could not reach solver registry: ")
    assert [r.levelno for r in caplog.records if r.name == "torvel.solver"] == [logging.DEBUG]
    assert caplog.records[-1].getMessage().startswith("Failed to fetch public registry: ")
    assert solver.update_solver_tiers(url) == {"status": "error", "message": error}


def test_unreachable_and_empty_addresses(reg, http_server):
    closed = f"http://127.0.0.1:{http_server.port}/x"
    http_server.stop()
    for url in (closed, ""):
        result = solver.list_public_solvers(url)
        assert result["status"] == "error"
        assert result["message"].startswith("Could not reach solver registry: ")


def test_default_address_and_timeout(reg, monkeypatch):
    seen = []

    class Body:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            seen.append("closed")

        def read(self):
            return b"solvers: {}\n"

    def fake_urlopen(url, *, timeout):
        seen.append((url, timeout, type(timeout)))
        return Body()

    monkeypatch.setattr(net, "urlopen", fake_urlopen)
    assert solver.list_public_solvers() == {"status": "ok", "solvers": {}}
    assert seen == [(solver._PUBLIC_REGISTRY_URL, 10, int), "closed"]


def test_registry_url_type(reg):
    with pytest.raises(TypeError, match="registry_url"):
        solver.update_solver_tiers(b"http://x")


def test_empty_public_registry_reads_nothing_local(reg, public):
    reg.user(text="not: [valid\n")
    assert solver.update_solver_tiers(public({"other": 1})) == {
        "status": "ok", "message": "Public registry is empty — nothing to sync yet (coming soon)", "updated": []}


def test_promotion(reg, public, caplog):
    caplog.set_level(logging.INFO, logger="torvel.solver")
    reg.defaults({"builtin": {"image": "lab/builtin:1", "tier": "builtin"}})
    reg.user({
        "absent": {"name": "A", "image": "lab/a:1"},
        "community": {"name": "C", "image": "lab/c:1", "tier": "community"},
        "already": {"name": "V", "image": "lab/v:1", "tier": "validated"},
        "public_community": {"name": "P", "image": "lab/p:1", "tier": "validated"},
        "other_image": {"name": "O", "image": "evil/o:1"},
        "untiered": {"name": "U", "image": "lab/u:1"},
    })
    solver._all_solvers()  # build the merged view before the promotion
    url = public({"solvers": {
        "community": {"tier": "validated", "image": "lab/c:1"},
        "absent": {"tier": "validated"},
        "already": {"tier": "validated"},
        "public_community": {"tier": "community"},
        "other_image": {"tier": "validated", "image": "lab/o:1"},
        "untiered": {"image": "lab/u:1"},
        "builtin": {"tier": "validated"},
        "nobody": {"tier": "validated"},
    }})

    result = solver.update_solver_tiers(url)

    assert result == {"status": "ok", "message": "Updated 2 solver(s)", "updated": ["community", "absent"]}
    assert user_tiers(reg) == {"absent": "validated", "already": "validated", "community": "validated",
                               "other_image": None, "public_community": "validated", "untiered": None}
    assert solver._all_solvers()["absent"]["tier"] == "validated"
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
        "Updated tier for 'community': community → validated",
        "Updated tier for 'absent': community → validated"]


def test_lines_go_through_the_module_logger(reg, public, monkeypatch, caplog):
    monkeypatch.setattr(solver, "logger", logging.getLogger("torvel.rebound"))
    caplog.set_level(logging.DEBUG, logger="torvel.rebound")
    reg.user({"a": {"name": "A"}})
    solver.update_solver_tiers(public("solvers: [unclosed\n"))
    solver.update_solver_tiers(public({"solvers": {"a": {"tier": "validated"}}}))
    lines = [r.getMessage() for r in caplog.records if r.name == "torvel.rebound"]
    assert [line.split(":")[0] for line in lines] == ["Failed to fetch public registry", "Updated tier for 'a'"]


@pytest.mark.parametrize("public_solvers, message", [
    ({"a": {"tier": "validated"}}, "Checked 1 public entry — all solver tiers up to date"),
    ({"a": {"tier": "validated"}, "b": {}}, "Checked 2 public entries — all solver tiers up to date"),
])
def test_nothing_to_promote_writes_nothing(reg, public, public_solvers, message):
    reg.user({"a": {"name": "A", "tier": "validated"}})
    before = reg.user_file.stat().st_mtime_ns, reg.user_file.read_bytes()
    assert solver.update_solver_tiers(public({"solvers": public_solvers})) == {
        "status": "ok", "message": message, "updated": []}
    assert (reg.user_file.stat().st_mtime_ns, reg.user_file.read_bytes()) == before


def test_promotion_with_an_unreadable_user_registry_keeps_it(reg, public):
    reg.user(text="solvers: [unclosed\n")
    result = solver.update_solver_tiers(public({"solvers": {"a": {"tier": "validated"}}}))
    assert result["status"] == "error" and str(reg.user_file) in result["message"]
    assert reg.user_file.read_text() == "solvers: [unclosed\n"


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://example.org/x", "/etc/passwd"])
def test_host_urlopen_fetches_http_only(url):
    with pytest.raises(ValueError, match="only http and https"):
        net.urlopen(url, timeout=1)
