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
from support.relays import DroppingRelay

RUN = {"domain": "aero", "product_name": "car1", "solver": "svc", "case_yaml": "speed: 1\n"}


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


# Paused for 6 s, and for 12 s: longer than the start on demand's own looks
# (two probes and a look at /health, 3 s each) take.
@pytest.mark.parametrize("pause_s", [6.0, 12.0])
def test_a_paused_gateway_of_the_owner_is_waited_for(gateway_process, owner_site, capsys, pause_s):
    from torvel_platform.core.gateway_control import ensure_gateway

    gw = gateway_process(env=owner_site.env())
    with paused(gw) as resume, concurrent.futures.ThreadPoolExecutor(2) as pool:
        ensured = pool.submit(ensure_gateway)
        ran = pool.submit(simulate)
        time.sleep(pause_s)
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


@pytest.mark.parametrize("drop_posts, drop_calls", [(2, False), (0, True)],
                         ids=["dropped before the call", "dropped with the call"])
def test_a_session_dropped_before_its_call_is_begun_again(gateway_process, owner_site, monkeypatch, drop_posts,
                                                           drop_calls):
    # The owner's own gateway, reached through a proxy that resets
    # connections: a session dropped before its tool's call is begun again
    # and the run goes through; a call once sent is never sent again.
    from torvel_platform.core.gateway_config import gateway_config
    from torvel_platform.mcp.mcp_client import GatewayUnavailableError

    gw = gateway_process(env=owner_site.env())
    proxy = DroppingRelay(gw.port, drop_posts=drop_posts, drop_with=b'"tools/call"' if drop_calls else None)
    try:
        monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(proxy.port))
        gateway_config.cache_clear()
        if drop_calls:
            with pytest.raises(GatewayUnavailableError):
                simulate()
        else:
            assert simulate()["status"] == "success"
    finally:
        proxy.close()
        gateway_config.cache_clear()
    assert (proxy.dropped, proxy.calls) == (drop_posts, 1)
    runs = list((owner_site.products / "car1" / "runs").rglob("result.usda"))
    assert len(runs) == (0 if drop_calls else 1)
