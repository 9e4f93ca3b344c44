"""The demo, run as a user runs it: a fresh interpreter, no container client on
PATH, no proxy settings; everything it starts is gone when it ends."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from pxr import Sdf, Usd

from support.fakebin import path_without
from support.groups import shared_group
from support.ports import kill_and_reap, listening_ports, processes_with

REPO = Path(__file__).resolve().parents[2]
DEMO = REPO / "examples" / "demo.py"


def _left_by(scratch: Path) -> dict[int, str]:
    """The processes that a demo run in the test's folder ``scratch`` left:
    its gateway and its solver service run with their home folder (and the
    test's PATH) in that folder, in their environment."""
    return {**processes_with(scratch, where="environ"), **processes_with(scratch)}


def _service_port(out: str) -> int:
    return int(re.search(r"^example-aero\s.* at http://127\.0\.0\.1:(\d+)", out, re.M).group(1))


def _assert_nothing_left(out: str, gateway_port: int, scratch: Path) -> None:
    # No process of the demo's still listens on the gateway's or the
    # service's port, nor runs at all. (Whether the ports are free says
    # nothing of the demo: once freed, a port of the ephemeral range may be
    # taken by any program of the machine.)
    left = _left_by(scratch)
    ports = {gateway_port, _service_port(out)}
    assert {pid: held for pid, held in listening_ports(left).items() if held & ports} == {}, left
    assert left == {}


def _run_demo(tmp_path: Path, *driver: Path, umask: int = -1) -> subprocess.CompletedProcess:
    """The demo (through ``driver`` when given) in the scratch folder
    ``tmp_path/demo``, as a user runs it: no container client on PATH, no
    proxy or torvel settings; with ``umask`` when it is given."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("TORVEL_")}
    env["PATH"] = path_without(tmp_path / "bin", "docker")
    return subprocess.run([sys.executable, *map(str, driver), str(DEMO), "--scratch", str(tmp_path / "demo")],
                          env=env, capture_output=True, text=True, timeout=300, cwd=tmp_path, umask=umask)


@pytest.fixture
def demo_run(tmp_path):
    return _run_demo(tmp_path), tmp_path / "demo"


def test_the_demo_walks_the_road_and_leaves_nothing_running(demo_run):
    proc, scratch = demo_run
    out = proc.stdout
    assert proc.returncode == 0, out + proc.stderr

    port = int(re.search(r"^gateway\s+127\.0\.0\.1:(\d+)", out, re.M).group(1))
    assert "MCP Gateway not running" in out and "MCP Gateway ready" in out
    assert re.search(r"KPI-CD\s+PASS\s+value 0\.262", out)
    assert "Results saved (prototype)." in out
    assert "release diff — hatchback" in out
    assert re.search(r"torvel:current:cd\s+0\.29 -> 0\.262\s+\(-0\.028\)", out)
    assert "gateway            stopped" in out

    product = scratch / "workspace" / "products" / "hatchback"
    prototype = Sdf.Layer.OpenAsAnonymous(str(product / "layers" / "prototype.usda"))
    prim = prototype.GetPrimAtPath("/Hatchback")
    assert prim.attributes["torvel:current:cd"].default == pytest.approx(0.262)
    assert prim.attributes["torvel:current:drag_force_n"].default == pytest.approx(457.55)
    history = list(prim.attributes["resultsHistory"].default)
    assert len(history) == 1 and "|domain=aero|" in history[0] and "solver=example-aero" in history[0]

    records = list(product.glob("runs/example-aero/*/result.usda"))
    assert len(records) == 1
    run_stage = Usd.Stage.Open(str(records[0]))
    runs = [p for p in run_stage.Traverse() if p.GetParent().GetName() == "SimulationRuns"]
    assert len(runs) == 1
    assert sorted(p.name for p in (product / "releases").glob("*.usda")) == ["1.0.usda", "1.1.usda"]

    _assert_nothing_left(out, port, scratch.parent)


def test_the_demo_under_umask_002_makes_its_home_the_accounts_alone(tmp_path):
    """Under umask 002 the demo's folders are open to their group. Where that
    group is one that other accounts share (handed down here by the scratch
    folder's set-group-id bit), the gateway would refuse such a home: the
    demo makes its own the account's alone, and walks its road."""
    shared = shared_group()
    if shared is not None:
        os.chown(tmp_path, -1, shared)
        tmp_path.chmod(0o2700)
    proc = _run_demo(tmp_path, umask=0o002)
    out = proc.stdout
    assert proc.returncode == 0, out + proc.stderr
    assert "MCP Gateway ready" in out and "Results saved (prototype)." in out
    assert (tmp_path / "demo" / "home").stat().st_mode & 0o7777 == 0o700
    port = int(re.search(r"^gateway\s+127\.0\.0\.1:(\d+)", out, re.M).group(1))
    _assert_nothing_left(out, port, tmp_path)


DRIVER = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("demo", sys.argv[1])
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)
original_run = demo.run

def run(scratch, started):
    from torvel_platform.core.api import Torvel

    def broken(self, **kwargs):
        raise RuntimeError("gate evaluation broke")

    Torvel.evaluate_gates = broken
    return original_run(scratch, started)

demo.run = run
sys.exit(demo.main(sys.argv[2:]))
"""


def test_a_failing_demo_still_stops_what_it_started(tmp_path):
    """A step that fails after the gateway and the service were started: the
    demo says so, exits non-zero and stops both."""
    driver = tmp_path / "driver.py"
    driver.write_text(DRIVER)
    proc = _run_demo(tmp_path, driver)
    assert proc.returncode == 1
    assert "Demo failed: RuntimeError: gate evaluation broke" in proc.stderr
    assert "MCP Gateway ready" in proc.stdout
    assert "gateway            stopped" in proc.stdout
    assert "solver service     stopped" in proc.stdout
    port = int(re.search(r"^gateway\s+127\.0\.0\.1:(\d+)", proc.stdout, re.M).group(1))
    _assert_nothing_left(proc.stdout, port, tmp_path)


LEAVER = DRIVER.replace('raise RuntimeError("gate evaluation broke")',
                        'sys.stdout.flush(); import os; os._exit(3)')


def test_what_a_demo_leaves_behind_is_found(tmp_path):
    """A demo that dies once the gateway and the service run leaves both;
    the check for leftovers finds them by the test's folder, and the test
    ends them."""
    driver = tmp_path / "driver.py"
    driver.write_text(LEAVER)
    try:
        proc = _run_demo(tmp_path, driver)
        assert proc.returncode == 3, proc.stdout + proc.stderr
        assert "MCP Gateway ready" in proc.stdout
        # Found by the demo's own scratch folder.
        left = _left_by(tmp_path / "demo")
        assert sorted(("torvel_platform.mcp.gateway" in c, "service.py --port 0" in c) for c in left.values()) == [
            (False, True), (True, False)], left
        # Each still listens on the port the demo named for it.
        gateway_port = int(re.search(r"^gateway\s+127\.0\.0\.1:(\d+)", proc.stdout, re.M).group(1))
        ports = {("torvel_platform.mcp.gateway" in left[pid], port) for pid, held in listening_ports(left).items()
                 for port in held}
        assert ports == {(True, gateway_port), (False, _service_port(proc.stdout))}, ports
    finally:
        for pid in _left_by(tmp_path):
            kill_and_reap(pid)
        deadline = time.monotonic() + 10
        while _left_by(tmp_path) and time.monotonic() < deadline:
            time.sleep(0.05)
    assert _left_by(tmp_path) == {}


def test_the_check_for_leftovers_sees_only_the_tests_own_processes(tmp_path):
    """Another run's processes, however alike, are not the test's: only a
    process that holds the test's own folder is found."""
    own, sibling = tmp_path / "scratch", tmp_path / "scratch1"
    own.mkdir()
    sleeper = [sys.executable, "-c", "import time; time.sleep(60)"]
    started = {
        "own": subprocess.Popen([*sleeper, "service.py", "--port", "0"], env={"TORVEL_HOME": str(own / "home")}),
        "own-argument": subprocess.Popen([*sleeper, "--scratch", str(own)], env={}),
        "other-run": subprocess.Popen([*sleeper, "service.py", "--port", "0"],
                                      env={"TORVEL_HOME": str(tmp_path / "other-run")}),
        "sibling-folder": subprocess.Popen([*sleeper, str(sibling)], env={"TORVEL_HOME": str(sibling)}),
    }
    try:
        pids = {name: p.pid for name, p in started.items()}
        assert set(processes_with(own, where="environ")) == {pids["own"]}
        assert set(processes_with(own)) == {pids["own-argument"]}
        assert set(processes_with(own, where="environ", command="service.py --port 0")) == {pids["own"]}
        assert processes_with(own, command="service.py --port 0") == {}
    finally:
        for p in started.values():
            kill_and_reap(p)


@pytest.mark.parametrize("scratch, error", [
    ("/tmp", TypeError),
    (Path("relative"), ValueError),
    (Path("/"), ValueError),
    (Path(tempfile.gettempdir()), ValueError),
    (Path.home(), ValueError),
    (Path.cwd(), ValueError),
])
def test_the_check_for_leftovers_takes_only_a_folder_of_the_tests_own(scratch, error):
    with pytest.raises(error):
        processes_with(scratch)
