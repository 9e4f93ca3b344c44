"""Start, reuse and stop of the real gateway process
(``python -m torvel_platform.mcp.gateway``) on a free loopback port."""

import json
import os
import platform
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

from support.ports import free_port, free_port_on, kill_and_reap, port_is_free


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
    # and the connection test are held silent so that nothing is sent towards
    # that address.
    gateway_at(free_port(), "192.0.2.1")
    monkeypatch.setattr(gw, "_is_gateway_running", lambda: None)
    monkeypatch.setattr(gw, "_gateway_port_takes_connections", lambda: False)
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
    monkeypatch.setattr(gw, "_gateway_port_takes_connections", lambda: False)  # the server came up just after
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


# ---------------------------------------------------------------- a gateway that answers nothing


@pytest.mark.slow
def test_a_stopped_gateway_is_stopped(gw, gateway_process, process_state):
    # Frozen, the gateway takes connections and answers nothing: detection
    # finds nothing answering, and the stop still ends it.
    gateway = gateway_process()
    os.kill(gateway.pid, signal.SIGSTOP)
    try:
        with pytest.raises(httpx.TimeoutException):
            httpx.get(f"{gateway.base_url}/health", timeout=1.0)
        began = time.monotonic()
        assert gw.stop_gateway() == {"status": "stopped", "pid": gateway.pid}
        assert time.monotonic() - began < 6.5 + 10  # the probes' time-outs, then within the grace
        assert process_state(gateway.pid) is None
        assert port_is_free(gateway.port)
    finally:
        if gateway.running():
            os.kill(gateway.pid, signal.SIGCONT)


# ---------------------------------------------------------------- two starts at once

RACER = r"""
import json, os, sys
from torvel_platform.core import gateway_control
if len(sys.argv) > 2:
    sys.executable = sys.argv[2]  # the interpreter this racer's gateway is started with
print("ready", flush=True)
os.read(int(sys.argv[1]), 1)  # until the test closes the pipe
print(json.dumps(gateway_control.ensure_gateway()), flush=True)
"""

# An interpreter that waits before it becomes the real one: a gateway that
# comes up late, when the other has the port already.
LATE_INTERPRETER = """
import os, sys, time
time.sleep(1.5)
os.execv({real!r}, [{real!r}, *sys.argv[1:]])
"""


@pytest.fixture
def no_gateway_left(port, gateways_on):
    """Whatever gateway on the test's port the test's children left is
    killed and reaped at teardown."""
    yield
    for pid in gateways_on(port):
        kill_and_reap(pid, group=True)


def race(*interpreters):
    """Interpreters that call ensure_gateway at the same moment (one for each
    of ``interpreters``: the gateway interpreter it uses, None for its own);
    their answers."""
    release, go = os.pipe()
    racers = []
    try:
        for interpreter in interpreters:
            argv = [sys.executable, "-c", RACER, str(release)] + ([interpreter] if interpreter else [])
            racers.append(subprocess.Popen(argv, pass_fds=(release,), stdout=subprocess.PIPE, text=True))
        for racer in racers:
            assert racer.stdout.readline() == "ready\n"
        os.close(go)  # every read ends at once
        go = None
        return [json.loads(racer.communicate(timeout=60)[0].splitlines()[-1]) for racer in racers]
    finally:
        os.close(release)
        if go is not None:
            os.close(go)
        for racer in racers:
            kill_and_reap(racer)


@pytest.mark.slow
@pytest.mark.parametrize("rounds, late", [(5, False), (1, True)], ids=["children alike", "one child late"])
def test_two_starts_at_once_one_starts_and_one_finds_it(gw, port, gateway_logs, gateways_on, no_gateway_left,
                                                        tmp_path, rounds, late):
    # Both find nothing and start a child; one child binds the port. The
    # other start answers for the winner once its own child has failed. With
    # one child late, the other start's gateway answers while the late
    # child still lives.
    interpreters = [None, None]
    if late:
        wrapper = tmp_path / "late-python"
        wrapper.write_text(f"#!{sys.executable}\n" + LATE_INTERPRETER.format(real=sys.executable))
        wrapper.chmod(0o755)
        interpreters[1] = str(wrapper)
    for _ in range(rounds):
        answers = race(*interpreters)
        listening = gw._is_gateway_running()
        assert sorted(answer["status"] for answer in answers) == ["already_running", "started"], answers
        assert [answer["pid"] for answer in answers] == [listening, listening], answers
        if late:
            assert answers[1]["status"] == "already_running"
        assert gw.stop_gateway() == {"status": "stopped", "pid": listening}
        assert gateways_on(port) == {}


# ---------------------------------------------------------------- a log kept elsewhere


def test_the_gateway_writes_through_a_log_that_links_elsewhere(gw, port, started_pids, gateway_logs, tmp_path):
    elsewhere = tmp_path / "other-disk" / "gateway.log"
    elsewhere.parent.mkdir()
    elsewhere.write_text("earlier\n")
    gateway_logs.mkdir()
    (gateway_logs / "gateway.log").symlink_to(elsewhere)
    answer = gw.start_gateway()
    if "pid" in answer:
        started_pids.append(answer["pid"])
    assert answer == {"status": "started", "port": port, "pid": answer.get("pid"),
                      "log": str(gateway_logs / "gateway.log")}, answer
    assert gw.stop_gateway()["status"] == "stopped"
    assert os.readlink(gateway_logs / "gateway.log") == str(elsewhere)
    assert sorted(p.name for p in gateway_logs.iterdir()) == ["gateway.log"]
    written = elsewhere.read_text()
    assert written.startswith("earlier\n") and f"pid {answer['pid']}" in written


# ---------------------------------------------------------------- the port held elsewhere as well


def parent_of(pid):
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])


@pytest.mark.slow
@pytest.mark.parametrize("account", ["this account", "another account"])
def test_listeners_of_the_port_elsewhere_do_not_take_the_gateways_place(gw, gateway_at, listeners, started_pids,
                                                                        gateway_logs, account):
    # Before each start a listener holds the gateway's port on [::1] or on
    # 127.0.0.2, started as the gateway module and answering /health as the
    # gateway does. The start's own child, on 127.0.0.1 where the probe
    # connects, is the gateway for the start, the start on demand and the
    # stop; the other listener is never taken for it, nor signalled.
    cases = [(host, call) for host in ("::1", "127.0.0.2") for call in ("start_gateway", "ensure_gateway")]
    started = []
    for host, call in cases:
        # Free where the other listener binds, and on 127.0.0.1, where the
        # gateway binds and the probe connects.
        port = gateway_at(free_port_on(host, "127.0.0.1"))
        other = listeners.start(port, host=host, unprivileged=account == "another account")
        answer = getattr(gw, call)()
        if "pid" in answer:
            started_pids.append(answer["pid"])
        assert answer == {"status": "started", "port": port, "pid": answer.get("pid"),
                          "log": str(gateway_logs / "gateway.log")}, (host, call, answer)
        assert parent_of(answer["pid"]) == os.getpid()  # this start's own child
        started.append((port, answer["pid"], other, host))
    # A start that took another listener for its gateway ended its own
    # child after about 12 s.
    time.sleep(14)
    for port, pid, other, host in started:
        gateway_at(port)
        assert httpx.get(f"http://127.0.0.1:{port}/health", timeout=3.0).json()["pid"] == pid
        assert gw.stop_gateway() == {"status": "stopped", "pid": pid}
        assert port_is_free(port)
        assert other.poll() is None
        url_host = f"[{host}]" if ":" in host else host
        assert httpx.get(f"http://{url_host}:{port}/health", timeout=3.0).status_code == 200
