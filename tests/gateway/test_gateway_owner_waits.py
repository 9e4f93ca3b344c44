"""The owner's calls wait for the owner's own gateway: a gateway of this
account and this TORVEL_HOME that gives no whole answer on /health in time
(paused, as a debugger or an overloaded machine does) is asked again, for up
to 30 s, and the call goes on as soon as it answers; the start on demand
never takes its port for free. A gateway that is not the owner's own is
refused at once, as before."""

from __future__ import annotations

import concurrent.futures
import contextlib
import os
import signal
import time

import pytest

from support.httpserver import Response

RUN = {"domain": "aero", "product_name": "car1", "solver": "svc", "case_yaml": "speed: 1\n"}
PAUSE_S = 6.0


@pytest.fixture
def owner_site(site, http_server, monkeypatch):
    """The site's home is this process's TORVEL_HOME as gateway control
    reads it, so that a gateway started with the site's environment is the
    owner's own; the real lsof names the gateway's process."""
    from torvel_platform.core import gateway_control

    (site.fake_bin.bin_dir / "lsof").unlink()
    site.endpoint_solver(http_server, Response(200, {"status": "success", "cd": 0.1}))
    site.home.chmod(0o700)
    monkeypatch.setattr(gateway_control, "TORVEL_HOME", site.home)
    return site


@contextlib.contextmanager
def paused(gw):
    """The gateway stopped (SIGSTOP) until the block ends, or until
    ``resume()``."""
    os.kill(gw.pid, signal.SIGSTOP)

    def resume() -> None:
        if gw.running():
            os.kill(gw.pid, signal.SIGCONT)

    try:
        yield resume
    finally:
        resume()


def simulate() -> dict:
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    return SolverMCPClient().simulate(**RUN)


def test_a_paused_gateway_of_the_owner_is_waited_for(gateway_process, owner_site, capsys):
    from torvel_platform.core.gateway_control import ensure_gateway

    gw = gateway_process(env=owner_site.env())
    with paused(gw) as resume, concurrent.futures.ThreadPoolExecutor(2) as pool:
        ensured = pool.submit(ensure_gateway)
        ran = pool.submit(simulate)
        time.sleep(PAUSE_S)
        resume()
        assert ensured.result(timeout=60) == {"status": "already_running", "port": gw.port}
        assert ran.result(timeout=60)["status"] == "success"
    # Nothing was started beside it, and nothing told the owner to stop it.
    assert capsys.readouterr().out == ""
    assert gw.running()
    assert len(list((owner_site.products / "car1" / "runs").rglob("result.usda"))) == 1


@pytest.mark.slow
def test_a_gateway_of_the_owner_paused_for_good_is_named_with_its_restart(gateway_process, owner_site, capsys):
    from torvel_platform.core.gateway_control import ensure_gateway

    gw = gateway_process(env=owner_site.env())
    message = (f"this account's own MCP Gateway on port {gw.port} has given no answer on /health for 30 s: it is "
               "busy or hung. Restart it with stop_gateway(), then ensure_gateway().")
    with paused(gw), concurrent.futures.ThreadPoolExecutor(2) as pool:
        began = time.monotonic()
        ensured = pool.submit(ensure_gateway)
        ran = pool.submit(simulate)
        assert ensured.result(timeout=60) == {"status": "error", "error": message}
        with pytest.raises(RuntimeError) as raised:
            ran.result(timeout=60)
        assert str(raised.value) == message
        assert time.monotonic() - began < 60
    assert capsys.readouterr().out == f"Could not use the MCP Gateway: {message}\n"


def test_a_paused_gateway_of_another_home_is_refused_at_once(gateway_process, owner_site, tmp_path):
    # The same account, but not this TORVEL_HOME: not the owner's gateway
    # for this home, so the owner check refuses it as before, without the
    # wait.
    from torvel_platform.core.gateway_control import _gateway_owner_conflict

    other_home = tmp_path / "other-home"
    other_home.mkdir(mode=0o700)
    gw = gateway_process(env=owner_site.env(TORVEL_HOME=other_home))
    with paused(gw):
        conflict = _gateway_owner_conflict(gw.port)
    assert conflict == (f"port {gw.port} gives no whole answer on /health within 3 s: the MCP Gateway there is busy "
                        "or hung, or another program holds it. Stop it (stop_gateway() stops a gateway of yours), or "
                        "set TORVEL_GATEWAY_PORT to a free port.")
