"""The gateway process as its starter and the host's client see it: the
health answer, the save tool writing a real product, the host allow-list on a
bind beyond loopback, and the end on the terminate signal."""

from __future__ import annotations

import getpass
import importlib.metadata
import os
import time

import httpx
import pytest

from support.usd_product import build_product, layer_values

INIT = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
MCP_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}

AERO = {
    "name": "Aero X",
    "image": "reg.example/aero-x:2",
    "domains": ["aero"],
    "kpi_spec": {"kpis": {"cd": {"unit": "-", "direction": "minimize"}, "cl": {"direction": "neutral"}}},
}


def test_health_answers_version_and_owner(gateway_process):
    from torvel_platform.core.paths import TORVEL_HOME

    gw = gateway_process()
    answer = gw.health()
    assert answer.status_code == 200
    assert answer.headers["content-type"].startswith("application/json")
    assert answer.json() == {
        "status": "healthy",
        "version": importlib.metadata.version("torvel"),
        "owner": {"uid": os.getuid(), "user": getpass.getuser(), "home": str(TORVEL_HOME)},
        "pid": gw.pid,
    }
    # The MCP endpoint answers at "/mcp/" (any answer counts for the probes).
    assert httpx.get(gw.mcp_url, timeout=3.0).status_code < 500
    assert httpx.post(gw.mcp_url, json=INIT, headers={**MCP_HEADERS, **gw.auth}, timeout=5.0).status_code == 200


def test_save_results_writes_the_product_on_disk(gateway_process, site):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    site.solvers({"aero-x": AERO})
    product = build_product(site.products, "car1", layers=("prototype", "design_intent"))
    gateway_process(env=site.env())
    client = SolverMCPClient()

    fingerprint = "sha256:" + "ab" * 32
    reply = client.save_results(
        product_name="car1", domain="aero", kpis={"cd": 0.31, "cl": 0.04}, solver="aero-x",
        provenance={"fingerprint": fingerprint, "solver_image": "reg.example/aero-x@sha256:1"},
        assumptions={"ground": {"value": "moving", "unit": ""}}, extra_meta=None, save_target="prototype",
        tag_baseline=True, converged=True, gates={"all_passed": True},
    )
    assert reply == {"status": "ok"}
    proto = layer_values(product.layer("prototype"))
    assert proto["torvel:current:cd"] == pytest.approx(0.31)
    assert proto["torvel:current:cl"] == pytest.approx(0.04)
    assert proto["torvel:provenance:fingerprint"] == fingerprint
    (entry,) = proto["resultsHistory"]
    assert "aero-x" in entry and "run=" + "ab" * 6 in entry
    (baseline,) = proto["torvel:baseline:history"]
    assert baseline.endswith("|domain=aero: cd=0.3100, cl=0.0400")

    # The design-intent form of the save flow: targets for KPIs without one.
    reply = client.save_results(product_name="car1", domain="aero", kpis={"cd": 0.31, "cl": 0.04}, solver="aero-x",
                                provenance={}, save_target="design_intent", only_missing_targets=True)
    assert reply == {"status": "ok"}
    intent = layer_values(product.layer("design_intent"))
    assert intent["target_cl_nominal"] == pytest.approx(0.04)
    assert intent["torvel:target:cd"] == pytest.approx(0.28)  # had a target: left alone

    # A second save without a baseline leaves the one baseline entry.
    assert client.save_results(product_name="car1", domain="aero", kpis={"cd": 0.3}, solver="aero-x")["status"] == "ok"
    proto = layer_values(product.layer("prototype"))
    assert len(proto["resultsHistory"]) == 2 and len(proto["torvel:baseline:history"]) == 1


def test_save_results_refusals(gateway_process, site, tmp_path):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    site.solvers({"aero-x": AERO})
    product = build_product(site.products, "car1", layers=("prototype",))
    # A product of the same name one folder up must stay untouched.
    outside = build_product(site.products.parent, "car1", layers=("prototype",))
    before = {p: p.read_bytes() for p in (product.layer("prototype"), outside.layer("prototype"))}
    gateway_process(env=site.env())
    client = SolverMCPClient()

    cases = {
        "": "Invalid product name ''",
        ".": "Invalid product name '.'",
        "..": "Invalid product name '..'",
        "../car1": "Invalid product name '../car1'",
        "car1/../car1": "Invalid product name",
        "a\\b": "Invalid product name",
        "ghost": "Product 'ghost' not found",
    }
    for name, message in cases.items():
        reply = client.save_results(product_name=name, domain="aero", kpis={"cd": 0.3}, solver="aero-x")
        assert reply["status"] == "error" and message in reply["error"], (name, reply)
    # A writer refusal comes back as an error reply too.
    build_product(site.products, "car2", layers=("prototype",), layers_without_prim=("prototype",))
    reply = client.save_results(product_name="car2", domain="aero", kpis={"cd": 0.3})
    assert reply["status"] == "error" and "not found in target layer" in reply["error"]
    assert {p: p.read_bytes() for p in before} == before


@pytest.mark.parametrize("bind, allow_list, answers", [
    ("0.0.0.0", None, {"evil.example": 421, "evil.example:{port}": 421, "127.0.0.1:{port}": 200,
                       "localhost:{port}": 200, "[::1]:{port}": 200, "0.0.0.0:{port}": 200}),
    ("0.0.0.0", " lab-host ,", {"lab-host:{port}": 200, "lab-host": 200, "127.0.0.1:{port}": 421}),
    ("127.0.0.1", None, {"evil.example:{port}": 421, "127.0.0.1:{port}": 200, "0.0.0.0:{port}": 421}),
])
def test_host_allow_list(gateway_process, bind, allow_list, answers):
    if allow_list is None:
        gw = gateway_process(host=bind, unset=("TORVEL_GATEWAY_ALLOWED_HOSTS",))
    else:
        gw = gateway_process(host=bind, env={"TORVEL_GATEWAY_ALLOWED_HOSTS": allow_list})
    got = {}
    for header in answers:
        got[header] = httpx.post(gw.mcp_url, json=INIT, timeout=5.0,
                                 headers={**MCP_HEADERS, **gw.auth, "Host": header.format(port=gw.port)}).status_code
    assert got == answers
    warned = "Gateway bound to 0.0.0.0 with no host allowlist: only loopback names and the bind address are accepted."
    assert (warned in gw.log()) == (bind == "0.0.0.0" and allow_list is None)


def test_client_reaches_a_gateway_bound_beyond_loopback(gateway_process, site):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    gateway_process(host="0.0.0.0", env=site.env())
    reply = SolverMCPClient().save_results(product_name="ghost", domain="aero", kpis={"cd": 0.3})
    assert reply["status"] == "error" and "Product 'ghost' not found" in reply["error"]


def test_terminate_signal_ends_the_gateway_with_a_session_open(gateway_process):
    gw = gateway_process()
    with httpx.Client(timeout=10.0, headers=gw.auth) as http:
        opened = http.post(gw.mcp_url, json=INIT, headers=MCP_HEADERS)
        session = opened.headers["mcp-session-id"]
        http.post(gw.mcp_url, json={"jsonrpc": "2.0", "method": "notifications/initialized"},
                  headers={**MCP_HEADERS, "mcp-session-id": session})
        with http.stream("GET", gw.mcp_url, headers={"Accept": "text/event-stream", "mcp-session-id": session}) as stream:
            assert stream.status_code == 200
            started = time.monotonic()
            gw.terminate()
            gw.proc.wait(timeout=10)
            assert time.monotonic() - started < 10
    assert "torvel gateway stopped" in gw.log()
    with pytest.raises(httpx.HTTPError):
        gw.health()
