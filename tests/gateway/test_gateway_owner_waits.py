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
import socket
import struct
import threading
import time

import pytest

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


class DroppingProxy:
    """A loopback proxy in front of the gateway that resets connections, as a
    system under a storm of connections may reset one it has only just made:
    the first ``drop_posts`` connections that begin with a POST, before
    anything of them is passed on, and, with ``drop_calls``, a connection as
    soon as a tool's call comes through it (the call is not passed on)."""

    def __init__(self, target: int, *, drop_posts: int = 0, drop_calls: bool = False):
        self.target = target
        self.drop_posts = drop_posts
        self.drop_calls = drop_calls
        self.dropped = 0
        self.calls = 0
        self._stop = threading.Event()
        self._sockets: list[socket.socket] = []
        self._server = socket.create_server(("127.0.0.1", 0))
        self._server.settimeout(0.1)
        self.port = self._server.getsockname()[1]
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    @staticmethod
    def _reset(sock: socket.socket) -> None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._server.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            self._sockets.append(conn)
            thread = threading.Thread(target=self._relay, args=(conn,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _relay(self, conn: socket.socket) -> None:
        try:
            first = conn.recv(65536)
            if first.startswith(b"POST") and self.dropped < self.drop_posts:
                self.dropped += 1
                self._reset(conn)
                return
            upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            self._sockets.append(upstream)
            back = threading.Thread(target=self._pipe, args=(upstream, conn, False), daemon=True)
            self._threads.append(back)
            back.start()
            self._pipe(conn, upstream, True, first)
        except OSError:
            pass

    def _pipe(self, src: socket.socket, dst: socket.socket, inspect: bool, data: bytes | None = None) -> None:
        try:
            if data is None:
                data = src.recv(65536)
            while data:
                if inspect and b'"tools/call"' in data:
                    self.calls += 1
                    if self.drop_calls:
                        self._reset(src)
                        dst.close()
                        return
                dst.sendall(data)
                data = src.recv(65536)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self) -> None:
        self._stop.set()
        self._server.close()
        for sock in self._sockets:
            with contextlib.suppress(OSError):
                sock.close()
        for thread in self._threads:
            thread.join(5)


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
    proxy = DroppingProxy(gw.port, drop_posts=drop_posts, drop_calls=drop_calls)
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
