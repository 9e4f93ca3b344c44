"""The gateway under a flood of connections, from another account or from
its own: it keeps serving its owner, holds few descriptors, and its log stays
small, even where it cannot raise its limit of open files. Also what makes
it so: the owner of a connection's other end from the kernel's socket
diagnostics (or its socket tables), the connection log's limits and the
raised limit of open files."""

from __future__ import annotations

import asyncio
import concurrent.futures
import http.client
import ipaddress
import logging
import os
import re
import resource
import select
import socket
import sys
import time
from pathlib import Path

import pytest

from support.flood import flood
from support.unprivileged import NOBODY
from support.waits import eventually

pytestmark = pytest.mark.alone

FLOOD = 1100
LOG_GROWTH_LIMIT = 64 * 1024
HEAD_TIMEOUT_S = 10.0
REFUSAL_LINGER_S = 1.0
MARGIN_S = 3.0
UNAUTHORIZED = b"Unauthorized: send this account's gateway token as 'Authorization: Bearer <token>'.\n"
REFUSED_LINE = "Refused a request without this account's gateway token from "
HEAD_LINE = re.compile(r"Closed a connection from 127\.0\.0\.1:\d+ that sent no whole request head within 10 s$")
HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
RUN = {"domain": "aero", "product_name": "car1", "solver": "svc", "case_yaml": "speed: 1\n"}


def simulate() -> dict:
    """One run through the host's client, with a bounded wait."""
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    return SolverMCPClient().call_tool("simulate", RUN, read_timeout=30.0)


def log_size(gw) -> int:
    return gw.log_path.stat().st_size


def exchange(sock: socket.socket, request: bytes) -> int:
    """Send a whole request on a blocking socket and read its answer; its
    status code."""
    sock.sendall(request)
    response = http.client.HTTPResponse(sock)
    response.begin()
    response.read()
    return response.status


def health_status(gw) -> int | None:
    import httpx

    try:
        return gw.health().status_code
    except httpx.HTTPError:
        return None


def hard_limit_above_the_flood() -> int:
    """This process's hard limit of open files, for a gateway started with a
    soft one of 1024; the test is skipped where it leaves no room for the
    flood above that."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard < 2 * FLOOD:
        pytest.skip(f"the hard limit of open files ({hard}) leaves no room above a soft one of 1024")
    return hard


def closed_by_peer(sock: socket.socket) -> bool:
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(65536) == b""
    except OSError:  # a reset
        return True


# ---------------------------------------------------------------- floods of the real gateway


@pytest.mark.slow
@pytest.mark.parametrize("silent", [False, True], ids=["start of a head", "nothing sent"])
def test_flood_of_another_account_is_turned_away_at_once(other_account, gateway_process, solver_site, silent):
    hard = hard_limit_above_the_flood()
    gw = gateway_process(env=solver_site.env(), nofile=(1024, hard))
    # Raised to the hard limit at start.
    assert gw.open_file_limits() == (hard, hard)
    held = gw.descriptors()
    size = log_size(gw)

    with flood(gw.port, FLOOD, 30.0, account=other_account, silent=silent) as child:
        assert child.opened() == FLOOD
        assert simulate()["status"] == "success"
        report = child.report()
        # Each one got the refusal and the end of the gateway's sending at
        # once, and the gateway closes its end at the peer's first bytes, or
        # after a second when none come, while the other account still holds
        # its ends.
        assert report["answers"] == {"HTTP/1.1 401 Unauthorized": FLOOD}
        assert report["open"] == 0
        assert max(report["closed_after"]) < MARGIN_S
        assert eventually(lambda: gw.descriptors() <= held + 4, timeout=REFUSAL_LINGER_S + MARGIN_S), \
            gw.descriptors()

    log = gw.log()
    assert log_size(gw) - size < LOG_GROWTH_LIMIT
    # Turned away before anything of them was read: no line of their own.
    assert REFUSED_LINE not in log and "request head" not in log


@pytest.mark.slow
@pytest.mark.parametrize("silent", [False, True], ids=["start of a head", "nothing sent"])
def test_flood_of_another_account_at_a_hard_limit_of_1024_is_refused_every_time(other_account, gateway_process,
                                                                                solver_site, silent):
    # No room to raise the limit: the flood alone would take every
    # descriptor the gateway may open.
    gw = gateway_process(env=solver_site.env(), nofile=(1024, 1024))
    assert gw.open_file_limits() == (1024, 1024)
    held = gw.descriptors()

    with flood(gw.port, FLOOD, 30.0, account=other_account, silent=silent) as child, \
            concurrent.futures.ThreadPoolExecutor(1) as pool:
        during = pool.submit(simulate)
        assert child.opened() == FLOOD
        assert during.result(timeout=60)["status"] == "success"
        report = child.report()
        # Each one was refused, none served.
        assert report["answers"] == {"HTTP/1.1 401 Unauthorized": FLOOD}
        assert report["open"] == 0
        assert max(report["closed_after"]) < MARGIN_S
    assert eventually(lambda: gw.descriptors() <= held + 4, timeout=REFUSAL_LINGER_S + MARGIN_S), gw.descriptors()


@pytest.mark.slow
def test_connections_without_a_whole_request_head_are_closed(gateway_process, solver_site):
    # The common soft limit of 1024 open files, which the flood alone would
    # exceed were it not raised at start.
    hard = hard_limit_above_the_flood()
    gw = gateway_process(env=solver_site.env(), nofile=(1024, hard))
    assert gw.open_file_limits() == (hard, hard)
    size = log_size(gw)
    watch = HEAD_TIMEOUT_S + MARGIN_S

    with flood(gw.port, FLOOD, watch) as child:
        assert child.opened() == FLOOD
        socks = {name: socket.create_connection(("127.0.0.1", gw.port), timeout=5.0)
                 for name in ("silent", "trickle", "after answer", "keep-alive")}
        try:
            started = dict.fromkeys(socks, time.monotonic())
            # A whole request answered, then the start of the next one: its
            # 10 s count from the answer.
            assert exchange(socks["after answer"], HEALTH) == 200
            started["after answer"] = time.monotonic()
            socks["after answer"].sendall(b"GET /hea")
            assert exchange(socks["keep-alive"], HEALTH) == 200

            assert simulate()["status"] == "success"

            # The trickle sends a byte of a head that never ends every second;
            # the keep-alive connection a whole request every 3 s.
            closed: dict[str, float] = {}
            watched = ("silent", "trickle", "after answer")
            next_byte, next_request = time.monotonic() + 1, time.monotonic() + 3
            deadline = time.monotonic() + watch
            while len(closed) < len(watched) and time.monotonic() < deadline:
                now = time.monotonic()
                for name in watched:
                    if name not in closed and closed_by_peer(socks[name]):
                        closed[name] = now - started[name]
                if now >= next_byte and "trickle" not in closed:
                    try:
                        socks["trickle"].send(b"G")
                    except OSError:
                        pass
                    next_byte += 1
                if now >= next_request:
                    assert exchange(socks["keep-alive"], HEALTH) == 200
                    next_request += 3
                time.sleep(0.05)
            assert set(closed) == set(watched), closed
            assert all(HEAD_TIMEOUT_S - 0.5 <= after <= watch for after in closed.values()), closed
            # Beyond 10 s of its connecting, answered as long as it asks.
            time.sleep(max(0.0, started["keep-alive"] + HEAD_TIMEOUT_S + 0.5 - time.monotonic()))
            assert exchange(socks["keep-alive"], HEALTH) == 200
        finally:
            for sock in socks.values():
                sock.close()

        report = child.report()
        assert report["open"] == 0, report["open"]
        assert report["answers"] == {"": FLOOD}
        assert all(HEAD_TIMEOUT_S - 0.5 <= after <= watch for after in report["closed_after"])

    lines = [line for line in gw.log().splitlines() if "request head" in line]
    assert len(lines) == 1 and HEAD_LINE.search(lines[0]), lines
    assert log_size(gw) - size < LOG_GROWTH_LIMIT


def test_refused_requests_keep_the_log_small(gateway_process):
    gw = gateway_process()
    size = log_size(gw)
    # 1,000 from the loopback address (100 on each of 10 connections), and one
    # from each of 1,000 other addresses.
    peers = ["127.0.0.1"] * 10 + [f"127.1.{i // 200}.{i % 200 + 1}" for i in range(1000)]
    per_peer = [100] * 10 + [1] * 1000
    statuses = {}
    for peer, count in zip(peers, per_peer):
        conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10, source_address=(peer, 0))
        try:
            for _ in range(count):
                conn.request("POST", "/mcp/", body=b"{}", headers={"Content-Type": "application/json"})
                answer = conn.getresponse()
                key = (answer.status, answer.read())
                statuses[key] = statuses.get(key, 0) + 1
        finally:
            conn.close()
    assert statuses == {(401, UNAUTHORIZED): 2000}

    assert log_size(gw) - size < LOG_GROWTH_LIMIT
    from torvel_platform.mcp.gateway_guard import CONNECTION_LOG_BUDGET

    lines = [line for line in gw.log().splitlines() if REFUSED_LINE in line]
    assert len([line for line in lines if REFUSED_LINE + "127.0.0.1:" in line]) == 1
    assert len(lines) <= CONNECTION_LOG_BUDGET, len(lines)


def test_requests_refused_before_the_token_check_keep_the_log_small(gateway_process):
    # Malformed requests and upgrades that the gateway does not serve are
    # answered by the HTTP layer itself, each with a warning of its own.
    gw = gateway_process()
    size = log_size(gw)
    requests = [b"NOT HTTP\r\n\r\n", b"GET /mcp/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: h2c\r\n"
                b"Connection: Upgrade\r\n\r\n"]
    statuses = {}
    for i in range(1000):
        with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as sock:
            status = exchange(sock, requests[i % 2])
        statuses[status] = statuses.get(status, 0) + 1
    assert statuses == {400: 500, 401: 500}
    assert log_size(gw) - size < LOG_GROWTH_LIMIT
    assert gw.log().count("Invalid HTTP request received.") == 1
    assert gw.log().count("Unsupported upgrade request.") <= 1


@pytest.mark.slow
def test_a_flood_at_a_limit_of_64_leaves_the_reserve_free(gateway_process):
    # Few descriptors, and more connections waiting than would fit: they are
    # taken only as far as the room beside the reserve goes, the others wait
    # in the kernel's queue, and no accept fails.
    from torvel_platform.mcp.gateway_accept import reserve_for

    gw = gateway_process(nofile=(64, 64))
    size = log_size(gw)
    with flood(gw.port, 200, 1.0) as child:
        assert child.opened() == 200
        most = 0
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            most = max(most, gw.descriptors())
            time.sleep(0.01)
        assert 0 < most <= 64 - reserve_for(64), most
        assert log_size(gw) - size < LOG_GROWTH_LIMIT
    # Once the flood's connections are gone, the gateway answers again.
    assert eventually(lambda: health_status(gw) == 200, timeout=15.0)
    assert "Too many open files" not in gw.log() and "Could not accept" not in gw.log()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the socket diagnostics and tables are Linux's")
@pytest.mark.parametrize("diagnostics", [True, False], ids=["socket diagnostics", "socket tables"])
def test_a_refused_connection_that_hung_up_holds_up_no_other(monkeypatch, diagnostics):
    # A connection whose other end has already hung up (a probe that only
    # connects) is refused into a reset: the refusal must still end it, and
    # the connections looked up with it must still be answered.
    import uvicorn
    from uvicorn.server import ServerState

    from torvel_platform.core.gateway_control import _open_peer_lookup, _peer_uid
    from torvel_platform.mcp import gateway_guard

    # The gateway acts for an account other than the test's (and than the
    # owner that the tables name for a socket already closed).
    monkeypatch.setattr(gateway_guard, "_OWN_UID", os.geteuid() + 1)
    if diagnostics:
        _open_peer_lookup()
    monkeypatch.setattr(gateway_guard, "_peer_lookup", _peer_uid if diagnostics else None)
    reported: list[dict] = []
    accepted: list[asyncio.Transport] = []

    class Recorded(gateway_guard.GatewayHTTP):
        def connection_made(self, transport):
            accepted.append(transport)
            super().connection_made(transport)

    async def app(scope, receive, send):
        raise AssertionError(f"a refused connection reached the app: {scope}")

    async def main() -> bytes:
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _, context: reported.append(context))
        config = uvicorn.Config(app, http=Recorded, log_config=None, proxy_headers=False)
        state = ServerState()
        server = await loop.create_server(lambda: Recorded(config, state, {}, _loop=loop), "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        # Both wait to be accepted, and are looked up together.
        socket.create_connection(("127.0.0.1", port), timeout=5.0).close()
        waiting = socket.create_connection(("127.0.0.1", port), timeout=5.0)
        waiting.setblocking(False)
        answer = b""
        try:
            async with asyncio.timeout(5.0):
                while chunk := await loop.sock_recv(waiting, 65536):
                    answer += chunk
        except TimeoutError:
            pass
        finally:
            waiting.close()
            server.close()
        deadline = time.monotonic() + REFUSAL_LINGER_S + MARGIN_S
        while not all(t.is_closing() for t in accepted) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.1)  # their sockets close on the next turn
        return answer

    assert asyncio.run(main()) == gateway_guard.UNAUTHORIZED_RESPONSE
    # The gateway's ends of both are closed, and nothing went wrong on the way.
    assert len(accepted) == 2 and all(t.is_closing() for t in accepted)
    assert reported == []


def test_the_socket_tables_are_read_off_the_event_loop(monkeypatch):
    # A read of large tables takes a while; the loop goes on answering
    # meanwhile, and the connections that arrive during it are looked up in
    # the next read.
    from torvel_platform.core import gateway_control
    from torvel_platform.mcp import gateway_guard

    reads: list[int] = []

    def slow_read(connections):
        reads.append(len(connections))
        time.sleep(0.5)
        return [None] * len(connections)

    monkeypatch.setattr(gateway_control, "_peer_uids", slow_read)
    served: list[str] = []

    class Transport:
        def __init__(self, name):
            self.name = name

        def pause_reading(self):
            pass

        def is_closing(self):
            return False

        def get_extra_info(self, key):
            return ("127.0.0.1", 40000) if key == "peername" else ("127.0.0.1", 8100)

    class Protocol:
        def __init__(self, loop):
            self.loop = loop

        def serve(self, transport):
            served.append(transport.name)

        def refuse(self, transport):
            raise AssertionError("nobody here is another account")

    async def main() -> float:
        loop = asyncio.get_running_loop()
        checks = gateway_guard.PeerChecks()
        checks.add(Protocol(loop), Transport("first"))
        await asyncio.sleep(0.1)  # the read has begun
        checks.add(Protocol(loop), Transport("second"))
        checks.add(Protocol(loop), Transport("third"))
        began = time.monotonic()
        await asyncio.sleep(0.05)
        ticked = time.monotonic() - began
        async with asyncio.timeout(5.0):
            while len(served) < 3:
                await asyncio.sleep(0.02)
        return ticked

    assert asyncio.run(main()) < 0.3
    assert served == ["first", "second", "third"] and reads == [1, 2]


# ---------------------------------------------------------------- the account at the other end


def _from_tables(peer, local):
    from torvel_platform.core import gateway_control

    return gateway_control._peer_uids([(peer, local)])[0]


def _from_diagnostics(peer, local):
    from torvel_platform.core import gateway_control

    gateway_control._open_peer_lookup()
    return gateway_control._peer_uid(peer, local)


# The two ways to the account at the other end of a connection: one lookup by
# the kernel's socket diagnostics, and the socket tables where that is not
# available.
peer_lookups = pytest.mark.parametrize("uid_of", [_from_diagnostics, _from_tables],
                                       ids=["socket diagnostics", "socket tables"])


def _connected(listen: str, connect: str | tuple, device: bytes | None = None):
    """A listener on ``listen``, a client connected to ``connect`` (an address,
    or (address, flowinfo, scope)), bound to ``device`` when given, and the
    accepted end."""
    family = socket.AF_INET6 if ":" in listen else socket.AF_INET
    server = socket.socket(family)
    server.bind((listen, 0))
    server.listen(4)
    host, *rest = connect if isinstance(connect, tuple) else (connect,)
    client = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    client.settimeout(5.0)
    if device is not None:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device)
    client.connect((host, server.getsockname()[1], *rest))
    accepted, _ = server.accept()
    return server, client, accepted


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the socket diagnostics and tables are Linux's")
@peer_lookups
@pytest.mark.parametrize("listen, connect", [("127.0.0.1", "127.0.0.1"), ("::", "127.0.0.1"), ("::1", "::1")],
                         ids=["IPv4", "IPv4 on an IPv6 socket", "IPv6"])
def test_the_owner_of_the_other_end_is_found(uid_of, listen, connect):
    server, client, accepted = _connected(listen, connect)
    try:
        peer, local = accepted.getpeername(), accepted.getsockname()
        me = os.geteuid()
        assert uid_of(peer, local) == me
        # Seen from the other end, the gateway's side is the peer.
        assert uid_of(local, peer) == me
        # Not a socket of this machine, not that connection, or the listener
        # itself: not found.
        assert uid_of(("192.0.2.1", peer[1]), local) is None
        assert uid_of(peer, (local[0], local[1] ^ 1)) is None
        assert uid_of((local[0], local[1] ^ 1), local) is None
        assert uid_of(local, (peer[0], peer[1] ^ 1)) is None
        # Gone: the end that closed first waits in TIME_WAIT, owned by no one.
        client.close()
        accepted.close()
        assert uid_of(peer, local) is None
    finally:
        for sock in (server, client, accepted):
            sock.close()


def _link_local_address() -> tuple[str, int, int] | None:
    """An IPv6 link-local address of this machine as (address, flowinfo,
    scope), or None."""
    try:
        rows = Path("/proc/net/if_inet6").read_text().split("\n")
    except OSError:
        return None
    for row in rows:
        fields = row.split()
        # address, interface index, prefix length, scope, flags (not tentative), name
        if len(fields) == 6 and int(fields[3], 16) == 0x20 and not int(fields[4], 16) & 0x40:
            return str(ipaddress.IPv6Address(bytes.fromhex(fields[0]))), 0, int(fields[1], 16)
    return None


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the socket diagnostics and tables are Linux's")
@peer_lookups
@pytest.mark.parametrize("listen, connect, device", [("127.0.0.1", "127.0.0.1", b"lo"), ("::1", "::1", b"lo"),
                                                     ("::", "link-local", None)],
                         ids=["IPv4 bound to lo", "IPv6 bound to lo", "IPv6 link-local"])
def test_the_owner_of_a_socket_bound_to_a_device_is_found(uid_of, listen, connect, device):
    # Any account may bind its socket to a device before it connects
    # (SO_BINDTODEVICE), and a link-local connection is bound to its
    # address's interface: such a socket is found like any other.
    if connect == "link-local":
        connect = _link_local_address()
        if connect is None:
            pytest.skip("this machine has no IPv6 link-local address")
    try:
        server, client, accepted = _connected(listen, connect, device)
    except PermissionError:
        pytest.skip("this system lets no account bind its socket to a device")
    try:
        assert uid_of(accepted.getpeername(), accepted.getsockname()) == os.geteuid()
    finally:
        for sock in (server, client, accepted):
            sock.close()


def _bound_to_the_loopback_device(folder, port):
    """A connection bound to the loopback device gets the fixed refusal at
    once, before it has sent anything."""
    with socket.socket() as sock:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo")
        except PermissionError:
            return  # this system lets no other account do that
        sock.settimeout(5.0)
        sock.connect(("127.0.0.1", port))
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n") and answer.endswith(UNAUTHORIZED), answer


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="SO_BINDTODEVICE is Linux's")
def test_another_account_bound_to_the_loopback_device_is_refused_at_once(other_account, gateway_process):
    gw = gateway_process()
    other_account.check(_bound_to_the_loopback_device, gw.port)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the socket diagnostics and tables are Linux's")
@peer_lookups
def test_the_other_end_of_another_account_is_found(other_account, uid_of):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(30.0)
    try:
        with flood(server.getsockname()[1], 1, 30.0, account=other_account) as child:
            assert child.opened() == 1
            accepted, _ = server.accept()
            with accepted:
                assert uid_of(accepted.getpeername(), accepted.getsockname()) == NOBODY
    finally:
        server.close()


def test_peer_uids_look_up_many_connections_at_once(tmp_path, monkeypatch):
    from torvel_platform.core import gateway_control

    socks = _connected("127.0.0.1", "127.0.0.1")
    try:
        accepted = socks[2]
        peer, local = accepted.getpeername(), accepted.getsockname()
        me = os.geteuid()
        assert gateway_control._peer_uids([(peer, local), (local, peer), (peer, local), (("192.0.2.1", 1), local)]) \
            == [me, me, me, None]
        assert gateway_control._peer_uids([]) == []
        # Tables that cannot be read refuse no one.
        monkeypatch.setattr(gateway_control, "_PROC_NET_TCP", (str(tmp_path / "no-tcp"), str(tmp_path / "no-tcp6")))
        assert gateway_control._peer_uids([(peer, local)]) == [None]
    finally:
        for sock in socks:
            sock.close()


@pytest.mark.parametrize("connections", [
    (("127.0.0.1", 80), ("127.0.0.1", 80)),
    [(("127.0.0.1", 80),)],
])
def test_peer_uids_take_a_list_of_pairs_only(connections):
    from torvel_platform.core import gateway_control

    with pytest.raises(TypeError, match="Argument 'connections' has incorrect type"):
        gateway_control._peer_uids(connections)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the socket diagnostics and tables are Linux's")
@peer_lookups
@pytest.mark.parametrize("peer, local, param", [
    ("127.0.0.1:80", ("127.0.0.1", 80), "peer"),
    (("127.0.0.1",), ("127.0.0.1", 80), "peer"),
    (None, ("127.0.0.1", 80), "peer"),
    (("127.0.0.1", 80), ("127.0.0.1", "80"), "local"),
    (("127.0.0.1", 80), [b"127.0.0.1", 80], "local"),
])
def test_peer_lookups_take_socket_addresses_only(uid_of, peer, local, param):
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
        uid_of(peer, local)


def test_flood_child_reports_what_arrived_before_it_was_asked():
    # The child's report may follow its count of open connections at once
    # (a server that closes them all quickly), before the test reads either.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(30.0)
    try:
        with flood(server.getsockname()[1], 1, 30.0) as child:
            accepted, _ = server.accept()
            accepted.close()
            time.sleep(1.0)  # the test is slow to look
            assert child.opened() == 1
            assert child.report(timeout=5.0)["open"] == 0
    finally:
        server.close()


# ---------------------------------------------------------------- the connection log


def _connection_log(caplog, **limits):
    from torvel_platform.mcp.gateway_guard import ConnectionLog

    clock = [1000.0]
    log = logging.getLogger("torvel.test.connection-log")
    caplog.set_level(logging.WARNING, logger=log.name)
    lines = ConnectionLog(log, window=60.0, clock=lambda: clock[0], **limits)

    def written() -> list[str]:
        found = [r.getMessage() for r in caplog.records if r.name == log.name]
        caplog.clear()
        return found

    return lines, clock, written


def test_connection_log_writes_each_kind_and_peer_once_a_minute(caplog):
    lines, clock, written = _connection_log(caplog, budget=100)

    for _ in range(100):
        lines.note("refused", "127.0.0.1", "refused %s", "127.0.0.1:1")
    lines.note("head", "127.0.0.1", "head %s", "127.0.0.1:2")
    lines.note("refused", "127.0.0.2", "refused %s", "127.0.0.2:3")
    clock[0] += 59.0
    lines.note("refused", "127.0.0.1", "refused %s", "127.0.0.1:4")
    assert written() == ["refused 127.0.0.1:1", "head 127.0.0.1:2", "refused 127.0.0.2:3"]

    # The minute is over: the count of the others, then lines again.
    clock[0] += 1.0
    lines.flush()
    assert written() == ["Refused 100 more requests without this account's gateway token from 127.0.0.1 in the "
                         "last minute"]
    lines.note("refused", "127.0.0.1", "refused %s", "127.0.0.1:5")
    assert written() == ["refused 127.0.0.1:5"]


@pytest.mark.parametrize("limits", [{"budget": 5}, {"budget": 100, "max_peers": 5}], ids=["budget", "peers"])
def test_connection_log_stays_within_its_budget_over_all_peers(caplog, limits):
    lines, clock, written = _connection_log(caplog, **limits)

    for i in range(20):
        lines.note("accept", f"10.0.0.{i}", "failed %s", i)
    assert written() == [f"failed {i}" for i in range(5)]
    clock[0] += 60.0
    lines.flush()
    assert written() == ["15 more lines about refused or dropped connections were left out in the last minute"]


# ---------------------------------------------------------------- the limit of open files


@pytest.mark.parametrize("limits, takes, expected", [
    ((1024, 4096), None, (4096, 4096)),
    # An unlimited hard limit that the system does not take as a soft one.
    ((256, resource.RLIM_INFINITY), 1 << 14, (1 << 14, resource.RLIM_INFINITY)),
    ((1024, 4096), 0, (1024, 4096)),
], ids=["to the hard limit", "largest taken", "none taken"])
def test_open_file_limit_is_raised_as_far_as_the_system_takes(monkeypatch, limits, takes, expected):
    from torvel_platform.mcp import gateway_accept

    current = list(limits)

    def setrlimit(which, value):
        assert which == resource.RLIMIT_NOFILE
        asked = float("inf") if value[0] == resource.RLIM_INFINITY else value[0]
        if takes is not None and asked > takes:
            raise ValueError("not allowed to raise maximum limit")
        current[:] = value

    monkeypatch.setattr(resource, "getrlimit", lambda which: tuple(current))
    monkeypatch.setattr(resource, "setrlimit", setrlimit)
    gateway_accept.raise_open_file_limit()
    assert tuple(current) == expected
