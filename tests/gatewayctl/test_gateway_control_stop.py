"""Stopping the gateway: only this account's gateway is signalled, with a
grace period and a forced kill."""

import os
import platform
import signal
import subprocess
import sys
import time

import pytest

from support.ports import free_port, port_is_free


@pytest.fixture
def port(gw, gateway_at):
    return gateway_at(free_port())


@pytest.fixture
def kills(gw, monkeypatch):
    """Records _force_kill calls (and still kills)."""
    seen = []
    real = gw._force_kill

    def record(pid):
        seen.append(pid)
        return real(pid)

    monkeypatch.setattr(gw, "_force_kill", record)
    return seen


def test_nothing_answers(gw, port, kills):
    assert gw.stop_gateway() == {"status": "not_running"}
    assert kills == []


def test_gateway_that_ends_on_terminate_is_stopped_and_reaped(gw, port, listeners, kills):
    proc = listeners.start(port)
    started = time.monotonic()
    assert gw.stop_gateway() == {"status": "stopped", "pid": proc.pid}
    # The child of this process is collected at once, not after the grace.
    assert time.monotonic() - started < 3
    assert kills == []
    assert port_is_free(port)


def test_a_gateway_is_stopped_only_once_its_last_thread_has_ended(gw, port, listeners, kills):
    # Its main thread shows as ended at once; the process still holds its
    # port until its other thread ends, a moment later.
    proc = listeners.start(port, linger_on_term=1.5)
    assert gw.stop_gateway() == {"status": "stopped", "pid": proc.pid}
    assert proc.poll() is not None
    assert port_is_free(port)
    assert kills == []


@pytest.mark.slow
def test_gateway_that_ignores_terminate_is_killed(gw, port, listeners, kills):
    proc = listeners.start(port, ignore_term=True)
    started = time.monotonic()
    assert gw.stop_gateway() == {"status": "stopped", "pid": proc.pid}
    assert 9.5 < time.monotonic() - started < 13
    assert kills == [proc.pid]
    assert port_is_free(port)


@pytest.mark.slow
def test_process_that_cannot_be_ended_is_reported(gw, port, listeners, monkeypatch):
    proc = listeners.start(port, ignore_term=True)
    monkeypatch.setattr(gw, "_force_kill", lambda pid: (_ for _ in ()).throw(OSError("refused")))
    started = time.monotonic()
    assert gw.stop_gateway() == {
        "status": "error", "error": f"Gateway (PID {proc.pid}) did not exit after SIGTERM and force-kill"}
    assert 14.5 < time.monotonic() - started < 18
    assert proc.poll() is None


def test_unrelated_listener_of_this_account_is_left_alone(gw, http_server, gateway_at, kills, own_health):
    # The loopback server runs inside this very test process, and answers
    # /health as the gateway would.
    gateway_at(http_server.port)
    http_server.route("/health", body=own_health)
    assert gw.stop_gateway() == {
        "status": "error",
        "error": f"Process {os.getpid()} on port {http_server.port} is not your MCP Gateway; it was not stopped",
    }
    assert kills == []


def test_listener_not_started_as_the_gateway_module_is_left_alone(gw, port, listeners):
    proc = listeners.start(port, named=False)
    answer = gw.stop_gateway()
    assert answer == {"status": "error",
                      "error": f"Process {proc.pid} on port {port} is not your MCP Gateway; it was not stopped"}
    assert proc.poll() is None


def test_another_accounts_gateway_is_not_signalled(gw, port, listeners):
    proc = listeners.start(port, unprivileged=True)
    answer = gw.stop_gateway()
    assert answer["error"] == f"Process {proc.pid} on port {port} is not your MCP Gateway; it was not stopped"
    time.sleep(0.3)
    assert proc.poll() is None


@pytest.mark.parametrize("system", ["Linux", "Darwin"])  # Darwin: ps tells the command line
@pytest.mark.parametrize(
    "launch, stopped",
    [
        ("module", True),  # python -m torvel_platform.mcp.gateway --port P ...
        ("script", False),  # python listener.py --port P ...
        ("script, module after", False),  # python listener.py --port P ... -m torvel_platform.mcp.gateway
        ("code, module after", False),  # python -c CODE -m torvel_platform.mcp.gateway --port P ...
        ("joined", False),  # python -mtorvel_platform.mcp.gateway --port P ...
    ],
)
def test_only_a_process_started_as_the_gateway_module_is_stopped(gw, port, listeners, monkeypatch, system, launch,
                                                                 stopped):
    # Each listener answers /health as this account's gateway does: only its
    # command line tells it apart.
    monkeypatch.setattr(platform, "system", lambda: system)
    proc = listeners.start(port, launch=launch)
    answer = gw.stop_gateway()
    if stopped:
        assert answer == {"status": "stopped", "pid": proc.pid}
    else:
        assert answer == {"status": "error",
                          "error": f"Process {proc.pid} on port {port} is not your MCP Gateway; it was not stopped"}
        time.sleep(0.3)
        assert proc.poll() is None


@pytest.mark.parametrize("system", ["Linux", "Darwin"])
def test_a_gateway_whose_interpreter_path_holds_a_space_is_stopped(gw, port, listeners, monkeypatch, tmp_path,
                                                                  system):
    # The start writes its own interpreter first; ps shows the arguments
    # joined by spaces, so that interpreter's path spans several fields there.
    interpreter = tmp_path / "my tools" / "python"
    interpreter.parent.mkdir()
    interpreter.symlink_to(sys.executable)
    monkeypatch.setattr(sys, "executable", str(interpreter))
    monkeypatch.setattr(platform, "system", lambda: system)
    proc = listeners.start(port)
    assert gw.stop_gateway() == {"status": "stopped", "pid": proc.pid}


def test_the_gateway_is_stopped_and_a_look_alike_beside_it_is_not(gw, gateway_at, gateway_process, listeners):
    look_alike_port = free_port()
    look_alike = listeners.start(look_alike_port, launch="script, module after")
    gateway = gateway_process()
    assert gw.stop_gateway() == {"status": "stopped", "pid": gateway.pid}
    assert not gateway.running() and port_is_free(gateway.port)
    gateway_at(look_alike_port)
    assert gw.stop_gateway() == {"status": "error", "error": f"Process {look_alike.pid} on port {look_alike_port} "
                                 "is not your MCP Gateway; it was not stopped"}
    assert look_alike.poll() is None


@pytest.mark.parametrize("lsof", [None, 2 ** 70, 0, -1, (4242, "IPv6", "[::1]")],
                         ids=["missing", "2**70", "0", "-1", "elsewhere"])
def test_pid_unknown(gw, http_server, gateway_at, fake_bin, lsof_lists, monkeypatch, own_health, kills, lsof):
    gateway_at(http_server.port)
    http_server.route("/health", body=own_health)
    if lsof is None:
        fake_bin.remove("lsof")
        monkeypatch.setenv("PATH", str(fake_bin.bin_dir))
    else:
        lsof_lists(http_server.port, lsof)
    signalled = []
    monkeypatch.setattr(os, "kill", lambda pid, sig: signalled.append((pid, sig)))
    assert gw.stop_gateway() == {"status": "error", "error": "Gateway running but PID unknown"}
    assert signalled == [] and kills == []


@pytest.mark.parametrize("system", ["Linux", "Darwin"])
@pytest.mark.parametrize("reaped", [True, False], ids=["reaped", "exited, not reaped"])
def test_process_gone_before_the_terminate_request(gw, port, monkeypatch, process_state, system, reaped):
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    try:
        if reaped:
            gone.wait()
        else:
            deadline = time.monotonic() + 10
            while process_state(gone.pid) != "Z" and time.monotonic() < deadline:
                time.sleep(0.01)
        monkeypatch.setattr(gw, "_is_gateway_running", lambda: gone.pid)
        monkeypatch.setattr(platform, "system", lambda: system)
        assert gw.stop_gateway() == {"status": "not_running"}
    finally:
        gone.wait()


def test_terminate_refused_for_lack_of_permission(gw, port, listeners, monkeypatch, kills):
    proc = listeners.start(port)
    real_kill = os.kill

    def refusing(pid, sig):
        if sig == signal.SIGTERM:
            raise PermissionError(1, "Operation not permitted")
        return real_kill(pid, sig)

    monkeypatch.setattr(os, "kill", refusing)
    assert gw.stop_gateway() == {"status": "error", "error": f"Cannot kill PID {proc.pid}"}
    assert kills == [] and proc.poll() is None


# ---------------------------------------------------------------- Windows


def test_force_kill_on_windows_runs_taskkill(gw, fake_bin, monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    gw._force_kill(4242)
    assert fake_bin.calls("taskkill") == [["/F", "/PID", "4242"]]


def test_force_kill_errors_reach_its_caller(gw, fake_bin, monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    fake_bin.remove("taskkill")
    monkeypatch.setenv("PATH", str(fake_bin.bin_dir))
    with pytest.raises(FileNotFoundError):
        gw._force_kill(4242)
    monkeypatch.setattr(sys, "platform", "linux")
    with pytest.raises(ProcessLookupError):
        gw._force_kill(2 ** 22 + 1)


def test_windows_stop_signals_without_an_account_check(gw, port, listeners, fake_bin, monkeypatch, kills):
    # On Windows the terminate request ends the process at once; tasklist
    # tells whether it is still there.
    proc = listeners.start(port, named=False)
    fake_bin.configure("netstat", stdout=f"  TCP    127.0.0.1:{port}    0.0.0.0:0    LISTENING    {proc.pid}\r\n")
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    monkeypatch.setattr(sys, "platform", "win32")
    assert gw.stop_gateway() == {"status": "stopped", "pid": proc.pid}
    assert kills == []
    assert fake_bin.calls("tasklist")[0] == ["/FI", f"PID eq {proc.pid}", "/FO", "CSV", "/NH"]
