"""The gateway's simulate tool through the host's client: a solver at an
HTTP endpoint, a solver image through the (fake) container client, and the
error replies."""

from __future__ import annotations

import base64
import json
import threading
import time
from pathlib import Path

import pytest
from pxr import Sdf

from support.httpserver import Response
from support.registry_docs import contract, dump
from support.usd_product import build_product

IMAGE = "reg.example/solver-img:1"
DIGEST = "reg.example/solver-img@sha256:" + "cd" * 32
STL = b"solid body\nendsolid body\n"
GEOMETRY = {"body_stl": {"filename": "body.stl", "content_b64": base64.b64encode(STL).decode()}}
KPIS = {"cd": {"unit": "-", "direction": "minimize"}, "cl": {"direction": "neutral"}}
OWNED = {"reject": ["nprocs"]}
CASE = "speed: 30\nnprocs: 4\nmesh: fine\n"


def request(**changes) -> dict:
    base = {"domain": "aero", "product_name": "car1", "solver": "svc", "nprocs": 4, "case_yaml": CASE,
            "attribution": {"submitter": " u123 ", "job": 7}, "geometry": GEOMETRY}
    base.update(changes)
    return base


def run_records(site, product: str, solver: str) -> list[Path]:
    return sorted((site.products / product / "runs" / solver).glob("*/result.usda"))


def run_prim(path: Path) -> dict:
    layer = Sdf.Layer.FindOrOpen(str(path))
    prims = []
    layer.Traverse(layer.pseudoRoot.path, lambda p: prims.append(p) if p.IsPrimPath() else None)
    run = layer.GetPrimAtPath(max(prims, key=lambda p: p.pathElementCount))
    return {name: attr.default for name, attr in run.attributes.items()}


@pytest.fixture
def endpoint(http_server):
    """A solver service on 127.0.0.1 under /svc, recording its runs."""
    http_server.runs = []
    http_server.answer = Response(200, {"status": "success", "cd": 0.31, "cl": 0.04, "converged": True})

    def run(req):
        http_server.runs.append(req.json())
        return http_server.answer

    # More memory than any host has: the advisory gate warns, the run goes on.
    needs = {"requirements": {"min_ram_mb": 10 ** 12}}
    http_server.route("/svc/solver.yaml", body=dump(contract("Svc", kpis=KPIS, overrides=OWNED, compute=needs)))
    http_server.route("/svc/run", run, method="POST")
    return http_server


@pytest.fixture
def car(site):
    return build_product(site.products, "car1", layers=("prototype", "design_intent"))


def client():
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    return SolverMCPClient()


def test_endpoint_solver_run(gateway_process, site, endpoint, car):
    site.solvers({"svc": {"endpoint": endpoint.url + "/svc/"}})
    gw = gateway_process(env=site.env())

    result = client().simulate(**request())

    assert result["status"] == "success" and result["cd"] == 0.31 and result["converged"] is True
    assert result["solver"] == "svc"
    provenance = result["provenance"]
    assert provenance["fingerprint"].startswith("sha256:")
    assert provenance["case_yaml"] == "speed: 30\nmesh: fine\n"
    assert (provenance["attribution_submitter"], provenance["attribution_job"]) == ("u123", "7")

    (body,) = endpoint.runs
    assert body == {"domain": "aero", "product_name": "car1", "nprocs": 4,
                    "case_yaml": "speed: 30\nmesh: fine\n", "geometry": GEOMETRY}
    log = gw.log()
    assert "stripped rejected param 'nprocs' from case.yaml (solver owns it)" in log
    assert "Resource check for svc: warn" in log
    assert "recommended \u2014 may be slow or OOM" in log

    (record,) = run_records(site, "car1", "svc")
    attrs = run_prim(record)
    assert attrs["torvel:run:domain"] == "aero" and attrs["torvel:run:solver"] == "svc"
    assert attrs["torvel:kpi:cd"] == pytest.approx(0.31)
    assert attrs["torvel:run:provenance:attribution_submitter"] == "u123"


def test_endpoint_solver_keeps_its_own_provenance_and_solver(gateway_process, site, endpoint, car):
    site.solvers({"svc": {"endpoint": endpoint.url + "/svc"}})
    own = {"fingerprint": "sha256:" + "ef" * 32, "solver_image": "svc@v9"}
    endpoint.answer = Response(200, {"status": "success", "cd": 0.3, "solver": "svc-v9", "provenance": own})
    gateway_process(env=site.env())

    result = client().simulate(**request(attribution=None, geometry={}))

    assert result["solver"] == "svc-v9"
    assert result["provenance"] == own
    assert endpoint.runs[0]["geometry"] == {}


def test_endpoint_failures_are_error_replies(gateway_process, site, endpoint, car):
    site.solvers({"svc": {"endpoint": endpoint.url + "/svc"}})
    gateway_process(env=site.env())

    cases = [
        (Response(500, "solver crashed"), "answered HTTP 500: solver crashed"),
        (Response(302, "", headers={"Location": "/elsewhere"}), "answered HTTP 302"),
        (Response(200, "not json", headers={"Content-Type": "text/plain"}), "did not answer with JSON"),
        (Response(200, [1, 2]), "answered JSON that is not an object"),
    ]
    for answer, message in cases:
        endpoint.answer = answer
        result = client().simulate(**request())
        assert result["status"] == "error" and message in result["error"], result
    assert len(endpoint.runs) == len(cases)
    assert [r.path for r in endpoint.requests if r.path == "/elsewhere"] == []
    assert run_records(site, "car1", "svc") == []


def test_image_solver_run(gateway_process, site, car):
    site.solvers({"img": {"image": IMAGE}})
    site.fake_bin.configure(
        "docker",
        images={IMAGE: {"Architecture": "amd64", "Os": "linux", "RepoDigests": [DIGEST]}},
        files={IMAGE: {"/solver/solver.yaml": dump(contract("Img", kpis=KPIS, overrides=OWNED,
                                                            entrypoint=["solve", "--case", "/case"]))}},
        runs={IMAGE: {"result": {"status": "success", "cd": 0.29, "converged": True}}},
    )
    gateway_process(env=site.env())

    result = client().simulate(**request(solver="img"))

    assert result["status"] == "success" and result["cd"] == 0.29 and result["solver"] == "img"
    provenance = result["provenance"]
    assert provenance["solver_image"] == DIGEST
    assert provenance["geometry"].startswith("sha256:")
    assert provenance["attribution_submitter"] == "u123"

    (run,) = [argv for argv in site.fake_bin.calls("docker") if argv[:1] == ["run"]
              and "--entrypoint" not in argv]
    name = run[run.index("--name") + 1]
    assert name.startswith("torvel-solver-run_aero_")
    (scratch,) = [p for p in (site.work / "car1").iterdir() if p.is_dir()]
    assert run == ["run", "--rm", "--name", name, "-v", f"{scratch}:/case", IMAGE, "solve", "--case", "/case"]
    assert name == "torvel-solver-" + scratch.name
    assert (scratch / "case.yaml").read_text() == "speed: 30\nmesh: fine\n"
    assert (scratch / "body.stl").read_bytes() == STL
    assert json.loads((scratch / "result.json").read_text())["cd"] == 0.29

    (record,) = run_records(site, "car1", "img")
    assert run_prim(record)["torvel:kpi:cd"] == pytest.approx(0.29)


def test_file_payload_larger_than_the_sdks_default_body_limit(gateway_process, site, car):
    # File inputs travel whole, in base64, inside the one request: a mesh of a
    # few MB must reach the run folder intact.
    site.solvers({"img": {"image": IMAGE}})
    site.fake_bin.configure("docker", images={IMAGE: {"Architecture": "amd64", "Os": "linux"}},
                            runs={IMAGE: {"result": {"status": "success", "cd": 0.3}}})
    gateway_process(env=site.env())
    mesh = bytes(range(256)) * (6 * 4096)  # 6 MiB, 8 MiB in base64
    geometry = {"body_stl": {"filename": "body.stl", "content_b64": base64.b64encode(mesh).decode()}}

    result = client().simulate(**request(solver="img", geometry=geometry))

    assert result["status"] == "success", result
    (scratch,) = [p for p in (site.work / "car1").iterdir() if p.is_dir()]
    assert (scratch / "body.stl").read_bytes() == mesh


def test_absent_image_is_pulled_first(gateway_process, site, car):
    site.solvers({"img": {"image": IMAGE}})
    site.fake_bin.configure("docker", pulls={IMAGE: {"events": [["out", "1.0: Pulling from solver-img\n"]]}},
                            runs={IMAGE: {"result": {"status": "success", "cd": 0.3}}})
    gateway_process(env=site.env())

    result = client().simulate(**request(solver="img", geometry=None))

    assert result["status"] == "success"
    calls = [argv[0] for argv in site.fake_bin.calls("docker") if argv[0] in ("pull", "run")]
    assert calls.index("pull") < calls.index("run")
    # Without a readable contract the default command runs.
    (run,) = [argv for argv in site.fake_bin.calls("docker") if argv[0] == "run"]
    assert run[-3:] == ["python", "/solver/run.py", "/case"]


def test_image_solver_failures_are_error_replies(gateway_process, site, car):
    site.solvers({"img": {"image": IMAGE}, "gone": {"image": "reg.example/gone:1"}, "bad": {"image": "-v"}})
    images = {IMAGE: {"Architecture": "amd64", "Os": "linux"}}
    gateway_process(env=site.env())

    cases = [
        ({"exit": 3, "stderr": "mesh failed\n"}, "img", "exited with status 3: mesh failed"),
        ({}, "img", "wrote no result.json"),
        ({"result": "{broken"}, "img", "wrote an unreadable result.json"),
        ({"result": [1]}, "img", "wrote a result.json that is not a JSON object"),
        (None, "gone", "Could not pull reg.example/gone:1"),
        (None, "bad", "Refusing the image reference '-v'"),
    ]
    for run, solver, message in cases:
        site.fake_bin.configure("docker", images=images, runs={IMAGE: run} if run is not None else {})
        result = client().simulate(**request(solver=solver))
        assert result["status"] == "error" and message in result["error"], (solver, run, result)
    runs = [argv for argv in site.fake_bin.calls("docker") if argv[0] == "run"]
    assert len(runs) == 4 and all(argv[argv.index("-v") + 2] == IMAGE for argv in runs)


@pytest.mark.slow
def test_run_ceiling_stops_the_container(gateway_process, site, car):
    site.solvers({"img": {"image": IMAGE}})
    site.fake_bin.configure("docker", images={IMAGE: {"Architecture": "amd64", "Os": "linux"}},
                            runs={IMAGE: {"sleep": 5, "result": {"status": "success"}}})
    gateway_process(env=site.env(TORVEL_MAX_RUN_SECONDS=1))

    result = client().simulate(**request(solver="img"))

    assert result["status"] == "error" and "exceeded the run ceiling of 1 s" in result["error"]
    (run,) = [argv for argv in site.fake_bin.calls("docker") if argv[0] == "run"]
    name = run[run.index("--name") + 1]
    assert ["stop", "--time", "2", name] in site.fake_bin.calls("docker")


def test_requests_that_cannot_run(gateway_process, site, endpoint, car):
    site.solvers({"svc": {"endpoint": endpoint.url + "/svc"}, "img": {"image": IMAGE}})
    site.fake_bin.configure("docker", images={IMAGE: {"Architecture": "amd64", "Os": "linux"}},
                            runs={IMAGE: {"result": {"status": "success"}}})
    gateway_process(env=site.env())

    def payload(filename, content=base64.b64encode(b"x").decode()):
        return {"g": {"filename": filename, "content_b64": content}}

    cases = [
        (request(solver="nope"), "Unknown solver 'nope'"),
        (request(product_name=""), "Invalid product name ''"),
        (request(product_name=".."), "Invalid product name '..'"),
        (request(product_name="../car1"), "Invalid product name '../car1'"),
        (request(product_name="a/b", solver="img"), "Invalid product name 'a/b'"),
        (request(geometry=payload("../evil.stl")), "Invalid file name of input 'g'"),
        (request(geometry=payload("sub/x.stl"), solver="img"), "Invalid file name of input 'g'"),
        (request(geometry=payload("/etc/passwd"), solver="img"), "Invalid file name of input 'g'"),
        (request(geometry=payload("..")), "Invalid file name of input 'g'"),
        (request(geometry=payload("")), "Invalid file name of input 'g'"),
        (request(geometry=payload("case.yaml"), solver="img"), "already taken in the run folder"),
        (request(geometry=payload("x.stl", "not base64!"), solver="img"), "content_b64 is not valid base64"),
        (request(geometry={"g": "x.stl"}), "expected a mapping with filename and content_b64"),
    ]
    for args, message in cases:
        result = client().simulate(**args)
        assert result["status"] == "error" and message in result["error"], (args, result)
    # Nothing was run, read or written for any of them.
    assert endpoint.runs == []
    assert [argv for argv in site.fake_bin.calls("docker") if argv[0] == "run"] == []
    assert list(site.work.iterdir()) == []
    assert not (site.products / "car1" / "runs").exists()


def test_terminate_signal_ends_the_gateway_during_a_run(gateway_process, site, endpoint, car):
    site.solvers({"svc": {"endpoint": endpoint.url + "/svc"}})
    endpoint.answer = Response(200, {"status": "success"}, delay=30)
    gw = gateway_process(env=site.env())
    replies = []
    caller = threading.Thread(target=lambda: replies.append(_call_catching(request())), daemon=True)
    caller.start()
    deadline = time.monotonic() + 20
    while not endpoint.runs and time.monotonic() < deadline:
        time.sleep(0.05)
    assert endpoint.runs, gw.log()

    started = time.monotonic()
    gw.terminate()
    gw.proc.wait(timeout=10)
    assert time.monotonic() - started < 10
    caller.join(timeout=15)
    assert replies and isinstance(replies[0], BaseException)


def test_terminate_signal_stops_the_running_container(gateway_process, site, car):
    site.solvers({"img": {"image": IMAGE}})
    site.fake_bin.configure("docker", images={IMAGE: {"Architecture": "amd64", "Os": "linux"}},
                            runs={IMAGE: {"sleep": 60, "result": {"status": "success"}}})
    gw = gateway_process(env=site.env())
    caller = threading.Thread(target=_call_catching, args=(request(solver="img"),), daemon=True)
    caller.start()

    def runs():
        return [argv for argv in site.fake_bin.calls("docker") if argv[0] == "run"]

    deadline = time.monotonic() + 20
    while not runs() and time.monotonic() < deadline:
        time.sleep(0.05)
    (run,) = runs()
    gw.terminate()
    gw.proc.wait(timeout=10)
    assert ["stop", "--time", "2", run[run.index("--name") + 1]] in site.fake_bin.calls("docker")
    caller.join(timeout=15)


@pytest.mark.slow
def test_no_container_starts_once_the_gateway_is_stopping(gateway_process, site, car):
    # One run is in its container, another still pulling its image when the
    # terminate signal comes; the pull ends while the first container is being
    # stopped. The second run must not start a container that nobody stops.
    late = "reg.example/late:1"
    site.solvers({"img": {"image": IMAGE}, "late": {"image": late}})
    site.fake_bin.configure("docker", images={IMAGE: {"Architecture": "amd64", "Os": "linux"}},
                            pulls={late: {"events": [["sleep", 4.5]]}},
                            runs={IMAGE: {"sleep": 60}, late: {"sleep": 60}},
                            override={"stop": {"sleep": 3}})
    gw = gateway_process(env=site.env())

    def calls(first):
        return [argv for argv in site.fake_bin.calls("docker") if argv[0] == first]

    def wait_for(first):
        deadline = time.monotonic() + 20
        while not calls(first) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert calls(first), gw.log()

    threading.Thread(target=_call_catching, args=(request(solver="img"),), daemon=True).start()
    wait_for("run")
    threading.Thread(target=_call_catching, args=(request(solver="late"),), daemon=True).start()
    wait_for("pull")
    started = time.monotonic()
    gw.terminate()
    gw.proc.wait(timeout=10)
    assert time.monotonic() - started < 10
    assert [argv[argv.index("-v") + 2] for argv in calls("run")] == [IMAGE], gw.log()


def _call_catching(args):
    try:
        return client().simulate(**args)
    except BaseException as exc:  # the gateway went away mid-call
        return exc


def test_client_waits_as_long_as_a_run_may_last(monkeypatch):
    from torvel_platform.core.gateway_config import gateway_config
    from torvel_platform.mcp import mcp_client

    calls = []
    monkeypatch.setattr(mcp_client.SolverMCPClient, "call_tool",
                        lambda self, name, arguments, read_timeout=None: calls.append((name, arguments, read_timeout))
                        or {"status": "success"})
    monkeypatch.setenv("TORVEL_MAX_RUN_SECONDS", "7200")
    gateway_config.cache_clear()
    try:
        c = mcp_client.SolverMCPClient(url="http://127.0.0.1:9/mcp/")
        assert c.simulate(**request()) == {"status": "success"}
        assert c.save_results(product_name="car1") == {"status": "success"}
    finally:
        gateway_config.cache_clear()
    assert calls[0] == ("simulate", request(), 7200 + mcp_client.SIMULATE_MARGIN_S)
    assert calls[1] == ("save_results", {"product_name": "car1"}, None)


def test_a_mirror_map_that_others_could_write_stops_the_next_run(gateway_process, site, car):
    mirrored, evil = "mirror.example/solver-img:1", "evil.example/aero-rans:9"
    site.solvers({"img": {"image": IMAGE}, "other": {"image": IMAGE}})
    present = {"Architecture": "amd64", "Os": "linux"}
    # The mirrored image carries a contract, so the gateway keeps the record
    # of "img" once it has read it.
    site.fake_bin.configure("docker", images={IMAGE: present, mirrored: present, evil: present},
                            files={mirrored: {"/solver/solver.yaml": dump(contract("Img"))}},
                            runs={image: {"result": {"status": "success", "cd": 0.3}}
                                  for image in (IMAGE, mirrored, evil)})
    gateway_process(env=site.env())

    def images_run():
        return [argv[argv.index("-v") + 2] for argv in site.fake_bin.calls("docker") if argv[0] == "run"]

    # The owner's own map, written after the start, is read by the next run.
    mirror = site.home / "registry-mirror.yaml"
    mirror.write_text(f"img: {mirrored}\n")
    mirror.chmod(0o644)
    assert client().simulate(**request(solver="img"))["status"] == "success"
    assert images_run() == [mirrored]

    # Made writable by every account (an editor under umask 000), and
    # rewritten: what it now maps may be another account's choice.
    mirror.chmod(0o666)
    mirror.write_text(f"img: {mirrored}\nother: {evil}\n")
    result = client().simulate(**request(solver="other"))

    assert result == {"status": "error", "error": (
        f"Cannot use the file {mirror}: others may write to it (mode 0666). Another account may have changed what "
        "it holds, or may still hold it open for writing, which `chmod` would not undo: move it aside with "
        f"`mv {mirror} {mirror}.moved-aside`, check what it holds there, and write it anew.")}
    # A solver whose record the gateway keeps is stopped the same way.
    assert client().simulate(**request(solver="img")) == result
    assert images_run() == [mirrored]
