"""Start, reuse and stop of the real gateway process
(``python -m torvel_platform.mcp.gateway``) on a free loopback port."""

import json
import os
import platform
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

from support.ports import free_port, kill_and_reap, port_is_free


@pytest.fixture
def started_pids(gateway_logs):
    """Ids of gateway processes a test started; each one (with its process
    group) is killed and reaped at teardown, whatever the test did."""
    pids = []
    yield pids
    for pid in pids:
        kill_and_reap(pid, group=True)


@pytest.fixture
def port(gw, gateway_at):
    return gateway_at(free_port())


def environ_of(pid):
    raw = Path(f"/proc/{pid}/environ").read_bytes()
    return dict(item.split("=", 1) for item in raw.decode(errors="replace").split("\0") if "=" in item)


def test_start_reuse_stop(gw, port, started_pids, gateway_logs, capsys):
    answer = gw.start_gateway()
    if "pid" in answer:
        started_pids.append(answer["pid"])
    log = str(gateway_logs / "gateway.log")
    assert answer == {"status": "started", "port": port, "pid": answer["pid"], "log": log}, answer
    health = httpx.get(f"http://127.0.0.1:{port}/health", timeout=3.0).json()
    assert health["owner"]["uid"] == os.getuid()

    # On demand: the running gateway is this account's and of this version.
    assert gw.ensure_gateway() == {"status": "already_running", "port": port}
    assert capsys.readouterr().out == ""
    assert gw._gateway_owner_conflict(port) is None
    assert gw.start_gateway() == {"status": "already_running", "port": port, "pid": answer["pid"]}

    stop_started = time.monotonic()
    assert gw.stop_gateway() == {"status": "stopped", "pid": answer["pid"]}
    assert time.monotonic() - stop_started < 10
    assert port_is_free(port)
    assert gw.stop_gateway() == {"status": "not_running"}


def test_on_demand_from_nothing(gw, port, started_pids, gateway_logs, capsys):
    answer = gw.ensure_gateway()
    if "pid" in answer:
        started_pids.append(answer["pid"])
    assert answer["status"] == "started", answer
    assert capsys.readouterr().out.splitlines() == [
        f"MCP Gateway not running \u2014 starting it on port {port} ...",
        f"MCP Gateway ready (pid {answer['pid']}, log {gateway_logs / 'gateway.log'}). Running in the background.",
    ]
    assert gw.stop_gateway()["status"] == "stopped"


@pytest.mark.parametrize("root", [None, ""])
def test_child_environment_and_log(gw, port, started_pids, gateway_logs, monkeypatch, tmp_path, root):
    if root is None:
        monkeypatch.delenv("TORVEL_ROOT", raising=False)
    else:
        monkeypatch.setenv("TORVEL_ROOT", root)
    monkeypatch.setenv("TORVEL_LOG_DIR", str(tmp_path / "elsewhere"))
    gateway_logs.mkdir()
    old = gateway_logs / "gateway.log"
    with open(old, "wb") as fh:
        fh.truncate(20 * 1024 * 1024)

    answer = gw.start_gateway()
    if "pid" in answer:
        started_pids.append(answer["pid"])
    assert answer["status"] == "started", answer
    assert answer["log"] == str(old)
    env = environ_of(answer["pid"])
    assert env["TORVEL_ROOT"] == (str(Path.cwd().resolve()) if root is None else "")
    assert os.getsid(answer["pid"]) == answer["pid"]
    # The oversized log went aside before the gateway wrote to the new one.
    assert (gateway_logs / "gateway.log.1").stat().st_size == 20 * 1024 * 1024
    assert 0 < old.stat().st_size < 20 * 1024 * 1024
    assert gw.stop_gateway()["status"] == "stopped"


def test_bind_address_that_cannot_be_bound(gw, gateway_at, started_pids, gateway_logs, monkeypatch):
    # An address of no interface here: the gateway cannot bind it. The probe
    # is held silent so that nothing is sent towards that address.
    gateway_at(free_port(), "192.0.2.1")
    monkeypatch.setattr(gw, "_is_gateway_running", lambda: None)
    answer = gw.start_gateway()
    assert answer["status"] == "error", answer
    head, _, tail = answer["error"].partition("\n")
    assert head == f"Gateway failed to start (check {gateway_logs / 'gateway.log'})"
    assert re.search(r"192\.0\.2\.1|assign requested address|bind", tail, re.I), tail
    assert len(tail.splitlines()) <= 15


def children_all_ended():
    """True when every child process of this process has ended (zombie or gone)."""
    me = str(os.getpid())
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        state, ppid = stat.rsplit(")", 1)[1].split()[:2]
        if ppid == me and state != "Z":
            return False
    return True


def test_child_that_cannot_bind_while_another_answers(gw, http_server, gateway_at, gateway_logs, monkeypatch,
                                                     own_health):
    # The port is taken by a server of this process that nothing answered on
    # the first probe; the new gateway fails to bind and exits. What answers
    # then is not this start's gateway.
    gateway_at(http_server.port)
    http_server.route("/health", body=own_health)
    real_probe = gw._is_gateway_running
    calls = []

    def probe():
        calls.append(1)
        if len(calls) == 1:
            return None
        deadline = time.monotonic() + 30
        while not children_all_ended() and time.monotonic() < deadline:
            time.sleep(0.05)
        return real_probe()

    monkeypatch.setattr(gw, "_is_gateway_running", probe)
    assert gw.start_gateway() == {"status": "already_running", "port": http_server.port, "pid": os.getpid()}


# The starter never reaps its gateway; the test's started_pids kills it once
# the starter has gone.
STARTER = r"""
import json, sys
from torvel_platform.core.gateway_control import start_gateway
print(json.dumps(start_gateway()), flush=True)
sys.stdin.read()
"""


@pytest.fixture
def starter(port, started_pids):
    """Another process, long-lived, that started the gateway and keeps it
    unreaped until the test is done; its answer of the start."""
    proc = subprocess.Popen([sys.executable, "-c", STARTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    answer = {}
    try:
        answer = json.loads(proc.stdout.readline() or "{}")
        yield answer
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if answer.get("pid"):
            started_pids.append(answer["pid"])  # killed by that fixture should the starter have failed


@pytest.mark.parametrize("system", ["Linux", "Darwin"])
def test_gateway_its_starter_has_not_reaped_is_stopped(gw, starter, monkeypatch, process_state, system):
    assert starter.get("status") == "started", starter
    pid = starter["pid"]
    monkeypatch.setattr(platform, "system", lambda: system)  # Darwin: ps tells the state
    exited = []

    def watch():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if process_state(pid) in ("Z", None):
                exited.append(time.monotonic())
                return
            time.sleep(0.01)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    answer = gw.stop_gateway()
    returned = time.monotonic()
    watcher.join(30)
    assert answer == {"status": "stopped", "pid": pid}
    assert exited and returned - exited[0] < 1.0
    assert process_state(pid) == "Z"  # its starter still holds it
