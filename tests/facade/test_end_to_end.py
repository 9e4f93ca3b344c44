"""One run from ``Torvel.load`` through the real gateway process to a solver
service on a loopback HTTP server, and back.

Nothing runs on the gateway's port at first: ``ensure_gateway`` starts the
gateway (``python -m torvel_platform.mcp.gateway``) on a free loopback port,
with this process's environment, so both sides read the same user registry
in ``TORVEL_HOME``. The gateway is stopped at teardown, however the test ends.
"""

from __future__ import annotations

import base64
import os
import signal
import shutil

import pytest

import torvel_platform.core.gateway_control as gateway_control
import torvel_platform.core.solver as solver
from support.httpserver import Response
from support.ports import free_port, port_is_free
from support.registry_docs import dump, use_registry
from support.usd_product import build_product
from torvel_platform.core.api import Torvel
from torvel_platform.core.gateway_config import gateway_config

ALIAS = "facade_svc"
STL = b"solid body\nendsolid body\n"
CONTRACT = {
    "name": "Facade service",
    "version": "1.0",
    "kpis": {"cd": {"unit": "-", "direction": "minimize", "name": "Drag coefficient"}},
    "scope": {"products": ["ev"]},
    "products": {"ev": {"domain": "aero", "inputs": {
        "speed": {"type": "float", "default": 40.0},
        "nprocs": {"type": "int", "default": 2},
        "mesh": {"type": "path"},
        "label": {"type": "str"},
    }}},
}


@pytest.fixture
def service(http_server):
    """The solver service: its contract and a /run that records each body."""
    http_server.runs = []

    def run(request):
        http_server.runs.append(request.json())
        return Response(200, {"status": "success", "cd": 0.29, "converged": True, "wall_clock_seconds": 1.5})

    http_server.route(f"/{ALIAS}/solver.yaml", body=dump(CONTRACT))
    http_server.route(f"/{ALIAS}/run", run, method="POST")
    return http_server


@pytest.fixture
def site(tmp_path, monkeypatch, torvel_home, products, service):
    """The user registry in TORVEL_HOME (the gateway's home too), the scratch
    products folder and the fake container client (``products``), a work folder, the gateway settings on a free loopback port, and the
    gateway that a test makes ``ensure_gateway`` start, stopped at the end."""
    registry = torvel_home / "solvers-registry.yaml"
    saved = registry.read_bytes() if registry.exists() else None
    torvel_home.mkdir(parents=True, exist_ok=True)
    registry.write_text(dump({"solvers": {ALIAS: {"endpoint": f"{service.url}/{ALIAS}"}}}), encoding="utf-8")
    use_registry(monkeypatch.setattr, user=registry, mirror=tmp_path / "no-mirror.yaml")

    monkeypatch.setenv("TORVEL_WORK_ROOT", str(tmp_path / "work"))
    port = free_port()
    monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(port))
    gateway_config.cache_clear()

    answers = []
    real_ensure = gateway_control.ensure_gateway

    def ensure_and_note():
        answer = real_ensure()
        answers.append(answer)
        return answer

    monkeypatch.setattr(gateway_control, "ensure_gateway", ensure_and_note)
    site = type("Site", (), {})()
    site.products, site.port, site.answers, site.service = products, port, answers, service
    try:
        yield site
    finally:
        try:
            gateway_control.stop_gateway()
        finally:
            for answer in answers:
                pid = answer.get("pid") if isinstance(answer, dict) else None
                if pid:
                    try:
                        os.killpg(pid, signal.SIGKILL)
                    except OSError:
                        pass
            gateway_config.cache_clear()
            if saved is None:
                registry.unlink(missing_ok=True)
            else:
                registry.write_bytes(saved)
            shutil.rmtree(torvel_home / "logs", ignore_errors=True)


def test_load_simulate_through_the_gateway_and_back(site, capsys):
    product = build_product(site.products, "ev", layers=("prototype", "design_intent"), layer_attrs={
        "design_intent": {"torvel:product:speed": 35.0, "torvel:product:label": "\u00e9t\u00e9",
                          "torvel:target:cd": 0.3},
        "prototype": {},
    })
    mesh = product.folder / "geometry" / "body.stl"
    mesh.parent.mkdir()
    mesh.write_bytes(STL)
    assert port_is_free(site.port)

    ev = Torvel.load("ev")
    result = ev.simulate("aero", overrides={"mesh": str(mesh)}, nprocs=4,
                         attribution={"submitter": "ana", "job": "7"})

    # The gateway was started on demand on the free port.
    (answer,) = site.answers
    assert answer["status"] == "started" and answer["port"] == site.port, answer
    out = capsys.readouterr().out
    assert f"MCP Gateway not running \u2014 starting it on port {site.port} ..." in out

    # The endpoint received the facade's case text and the file payload.
    (body,) = site.service.runs
    assert body["domain"] == "aero" and body["product_name"] == "ev" and body["nprocs"] == 4
    assert body["case_yaml"] == ('speed: 35.0\nnprocs: 4\nlabel: "\\xE9t\\xE9"\nmesh: body.stl\n'
                                 "template: ev\nsolver_case_template: ev\n")
    assert body["geometry"] == {"mesh": {"filename": "body.stl", "content_b64": base64.b64encode(STL).decode()}}

    # Its result came back with the solver and the run's provenance.
    assert type(result) is dict
    assert (result["status"], result["cd"], result["solver"]) == ("success", 0.29, ALIAS)
    provenance = result["provenance"]
    assert provenance["fingerprint"].startswith("sha256:")
    assert provenance["attribution_submitter"] == "ana"

    # And the gates judge it against the product's targets.
    gates = ev.evaluate_gates(results={"aero": result})
    assert [(g["kpi"], g["status"]) for g in gates["gates"]] == [("cd", "PASS")]

    # A second run reuses the running gateway.
    ev.simulate("aero", solver=ALIAS)
    assert site.answers[1] == {"status": "already_running", "port": site.port}
    assert len(site.service.runs) == 2


def test_a_plain_server_on_the_gateway_port_gets_no_run(site, monkeypatch, torvel_home, tmp_path):
    # The solver service, a plain HTTP server of this account, holds the
    # gateway port: the run is refused before its case is built, and
    # nothing of it leaves the process.
    build_product(site.products, "ev", layers=("prototype", "design_intent"), layer_attrs={
        "design_intent": {"torvel:product:speed": 35.0}, "prototype": {}})
    port = site.service.port
    monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(port))
    gateway_config.cache_clear()
    built = []
    real_merge = solver.merge_solver_inputs
    monkeypatch.setattr(solver, "merge_solver_inputs", lambda *a, **k: built.append(a) or real_merge(*a, **k))

    ev = Torvel.load("ev")
    overrides = {"speed": 50.0}
    with pytest.raises(RuntimeError) as caught:
        ev.simulate("aero", solver=ALIAS, overrides=overrides, nprocs=4)
    assert str(caught.value) == (
        f"port {port} is held by another program, not the MCP Gateway (it gives no gateway answer on /health). "
        "Stop that program, or set TORVEL_GATEWAY_PORT to a free port.")
    assert site.answers == [{"status": "error", "error": str(caught.value)}]
    assert built == [] and overrides == {"speed": 50.0}
    assert site.service.runs == []
    assert all(r.method == "GET" and not r.path.startswith("/mcp") for r in site.service.requests)
    assert not (tmp_path / "work").exists()
    assert not (torvel_home / "logs").exists()  # no gateway was started


def test_a_home_open_to_others_gets_no_run(site, monkeypatch, tmp_path):
    # The gateway's home folder is one that others may write to: no gateway
    # is started, and the run is refused with the start's answer.
    build_product(site.products, "ev", layers=("prototype", "design_intent"), layer_attrs={
        "design_intent": {"torvel:product:speed": 35.0}, "prototype": {}})
    home = tmp_path / "open-home"
    home.mkdir()
    home.chmod(0o777)
    monkeypatch.setattr(gateway_control, "TORVEL_HOME", home)

    ev = Torvel.load("ev")
    with pytest.raises(RuntimeError) as caught:
        ev.simulate("aero", solver=ALIAS)
    assert str(caught.value) == (
        f"Cannot start the gateway in the folder {home}: others may write to it (mode 0777). Make it this "
        f"account's alone with `chmod go-w {home}`, or use another TORVEL_HOME.")
    assert site.answers == [{"status": "error", "error": str(caught.value)}]
    assert site.service.runs == []
    assert list(home.iterdir()) == []
    assert port_is_free(site.port)
