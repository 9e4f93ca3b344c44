"""The gateway's connection guard: who may call the gateway, and what a
caller that may not costs it.

The gateway acts for the account that runs it, and serves only that account's
clients. ``OwnerOnly`` stands in front of its HTTP app: every request but
``GET /health`` must carry the account's token as ``Authorization: Bearer
<token>``; anything else gets 401 before a tool's arguments are read.
``/health`` needs no token but answers only Host headers that name the
loopback address or that the MCP path accepts (``health_host_check``; 421 for
any other), so a page of another site cannot read it.

A refused caller costs the gateway almost nothing, and nothing that grows with
the machine. ``GatewayHTTP``, the HTTP protocol of every connection, asks who
is at the other end before anything of it is read: on Linux the kernel's
socket diagnostics name the account of the connection's other end, looked up
by the connection's own pair of addresses through one socket kept from start
(``peer_uid``; where that query is not available, the socket tables are read,
``PeerChecks``). A connection from another account of this machine gets the
fixed 401 at once and is closed at its first bytes (or after a second), or at
once while many connections are open. A connection gets 10 s to send a whole
request head, from connecting or from its previous answer, and a peer that
takes no byte of a pending answer for 30 s is closed (``AnswerWatch``).

However fast connections come, they never take the reserve of descriptors
that the gateway keeps for its own work: that is the accept guard's
(``torvel_platform.mcp.gateway_accept``), which this module tells whether many
connections are open (``crowded()``); the limit of open files is raised at
start (``prepare_guard``). Lines about refused and dropped connections, and
about connections that the accept guard could not accept (it is given this
log), go through the connection log (``ConnectionLog``): at most once a
minute for each kind and peer address, with the count of the others, and
within a budget a minute over all peers.
"""

from __future__ import annotations

import asyncio
import hmac
import logging
import math
import os
import struct
import sys
import time
from typing import Any, Callable

from uvicorn.protocols.http.h11_impl import H11Protocol

from torvel_platform.mcp.gateway_accept import crowded, raise_open_file_limit

logger = logging.getLogger("torvel.gateway")

HEALTH_PATH = "/health"
# Host names that /health answers on every bind, alone or with a port.
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "[::1]")
LOOPBACK_BINDS = ("127.0.0.1", "localhost", "::1")
UNAUTHORIZED_BODY = b"Unauthorized: send this account's gateway token as 'Authorization: Bearer <token>'.\n"
MISDIRECTED_BODY = b"Invalid Host header\n"
# The same refusal, whole on the wire, for a connection of another account
# that is answered before anything of it is read.
UNAUTHORIZED_RESPONSE = (b"HTTP/1.1 401 Unauthorized\r\ncontent-type: text/plain; charset=utf-8\r\n"
                         b"content-length: %d\r\nwww-authenticate: Bearer\r\nconnection: close\r\n\r\n"
                         % len(UNAUTHORIZED_BODY)) + UNAUTHORIZED_BODY
# Seconds a connection gets to send a whole request head, from connecting or
# from its previous answer.
REQUEST_HEAD_TIMEOUT_S = 10.0
# Seconds a refused connection of another account is kept open for its
# request to arrive (and be dropped), at most; while the accept guard is
# crowded, none.
REFUSAL_LINGER_S = 1.0
# What is read of a refused connection's first bytes before it is closed at
# once (they are dropped; a close with unread bytes would reset the answer).
REFUSAL_DRAIN_READS = 16
# Seconds a served connection is kept while its peer takes no byte of a
# pending answer, and how often that is looked at while an answer is pending.
SEND_TIMEOUT_S = 30.0
SEND_CHECK_INTERVAL_S = 5.0
# Lines about refused and dropped connections: one a minute for each kind and
# peer address, and no more than CONNECTION_LOG_BUDGET a minute over all of
# them (a few hundred bytes each). Peers beyond CONNECTION_LOG_MAX_PEERS in one
# minute are only counted.
CONNECTION_LOG_WINDOW_S = 60.0
CONNECTION_LOG_BUDGET = 60
CONNECTION_LOG_MAX_PEERS = 4096


# ---------------------------------------------------------------- who may call


def _header(scope: dict, name: bytes) -> bytes | None:
    for key, value in scope.get("headers") or ():
        if key == name:
            return value
    return None


def _host_matches(host: str, entries: list[str]) -> bool:
    """The transport's rule for its allow-list: an exact entry, or an entry
    "<name>:*" that takes the name with any port."""
    if host in entries:
        return True
    return any(entry.endswith(":*") and host.startswith(entry[:-2] + ":") for entry in entries)


def health_host_check(bind: str, transport_security: Any) -> Callable[[str | None], bool]:
    """Which Host headers ``/health`` answers: the loopback names, alone or
    with a port (the probes ask there, whatever the allow-list), and every Host
    that the MCP path accepts under ``transport_security`` (None: the SDK's
    default for ``bind``)."""
    if transport_security is None:
        # The SDK guards a loopback bind with the loopback names only, and
        # accepts every Host on any other bind.
        guarded, entries = bind in LOOPBACK_BINDS, []
    else:
        guarded = bool(getattr(transport_security, "enable_dns_rebinding_protection", True))
        entries = list(getattr(transport_security, "allowed_hosts", None) or [])

    def accepts(host: str | None) -> bool:
        if not host:
            return False
        for name in LOOPBACK_HOSTS:
            port = host[len(name) + 1:]
            if host == name or (host.startswith(name + ":") and port.isascii() and port.isdigit()):
                return True
        return not guarded or _host_matches(host, entries)

    return accepts


class OwnerOnly:
    """The gateway's HTTP app behind the account's token.

    Every request but ``/health`` must carry ``Authorization: Bearer <token>``
    (compared in constant time); any other gets 401 with a fixed body before
    the app sees it, so nothing is read, run or written for it. ``/health``
    stays open to the probes but answers only the Hosts ``accepts_host``
    takes (421 for any other)."""

    def __init__(self, app: Any, *, token: str, accepts_host: Callable[[str | None], bool]) -> None:
        self.app = app
        self._token = token.encode("ascii")
        self._accepts_host = accepts_host

    def _authorised(self, scope: dict) -> bool:
        value = _header(scope, b"authorization")
        if value is None:
            return False
        scheme, _, credentials = value.partition(b" ")
        return scheme.lower() == b"bearer" and hmac.compare_digest(credentials.strip(), self._token)

    async def __call__(self, scope: dict, receive: Callable, send: Callable) -> None:
        kind = scope.get("type")
        if kind == "lifespan":
            return await self.app(scope, receive, send)
        if kind != "http":
            # The gateway serves no other kind of connection.
            if kind == "websocket":
                await send({"type": "websocket.close", "code": 1008})
            return None
        if scope.get("path") == HEALTH_PATH:
            host = _header(scope, b"host")
            if not self._accepts_host(None if host is None else host.decode("latin-1")):
                return await _plain_answer(send, 421, MISDIRECTED_BODY)
            return await self.app(scope, receive, send)
        if not self._authorised(scope):
            client = scope.get("client")
            # The peer's address only, nothing of the request.
            connection_log.note("refused", client[0] if client else "",
                                "Refused a request without this account's gateway token from %s",
                                f"{client[0]}:{client[1]}" if client else "an unknown peer")
            return await _plain_answer(send, 401, UNAUTHORIZED_BODY, [(b"www-authenticate", b"Bearer")])
        return await self.app(scope, receive, send)


async def _plain_answer(send: Callable, status: int, body: bytes, headers: list | None = None) -> None:
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                            (b"content-length", str(len(body)).encode("ascii")), *(headers or [])]})
    await send({"type": "http.response.body", "body": body})


# ---------------------------------------------------------------- refused callers cost little


class ConnectionLog:
    """Lines about refused and dropped connections, and about connections
    that could not be accepted, kept small however many there are.

    Each kind of line is written at most once a minute for each peer address
    (its IP, not its port); the others of that minute are counted, and the
    count is written in one line when the minute is over. Over all kinds and
    peers no more than ``budget`` lines are written a minute; what is left out
    beyond that is counted in one line when that minute is over. Used on the
    event loop's thread only."""

    SUMMARIES = {
        "refused": "Refused %d more requests without this account's gateway token%s in the last minute",
        "request": "Answered %d more malformed or unsupported requests%s in the last minute",
        "head": "Closed %d more connections%s that sent no whole request head in time in the last minute",
        "send": "Closed %d more connections%s that took no byte of their answers in time in the last minute",
        "accept": "Could not accept %d more connections%s in the last minute",
    }
    LEFT_OUT = "%d more lines about refused or dropped connections were left out in the last minute"

    def __init__(self, log: logging.Logger, *, window: float = CONNECTION_LOG_WINDOW_S,
                 budget: int = CONNECTION_LOG_BUDGET, max_peers: int = CONNECTION_LOG_MAX_PEERS,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._log = log
        self._window = window
        self._budget = budget
        self._max_peers = max_peers
        self._clock = clock
        # (kind, peer) -> [start of its minute, lines left out since]
        self._seen: dict[tuple[str, str], list] = {}
        self._budget_start = -math.inf
        self._written = 0
        self._over = 0
        self._timer: asyncio.TimerHandle | None = None

    def note(self, kind: str, peer: str, message: str, *args: Any) -> None:
        """One event of ``kind`` from ``peer``; ``message`` with ``args`` is
        its line, when it is written."""
        now = self._clock()
        key = (kind, peer)
        entry = self._seen.get(key)
        if entry is not None and now - entry[0] < self._window:
            entry[1] += 1
            self._schedule(entry[0] + self._window)
            return
        if entry is not None:
            self._summarise(key, entry[1], now)
        elif len(self._seen) >= self._max_peers:
            self._forget_ended(now)
            if len(self._seen) >= self._max_peers:
                self._roll(now)
                self._over += 1
                self._schedule(self._budget_start + self._window)
                return
        self._seen[key] = [now, 0]
        self._write(now, message, *args)

    def flush(self) -> None:
        """Writes the counts of the minutes that are over."""
        self._timer = None
        now = self._clock()
        self._forget_ended(now)
        self._roll(now)
        pending = [entry[0] + self._window for entry in self._seen.values() if entry[1]]
        if self._over:
            pending.append(self._budget_start + self._window)
        if pending:
            self._schedule(min(pending))

    def _forget_ended(self, now: float) -> None:
        for key, entry in list(self._seen.items()):
            if now - entry[0] >= self._window:
                del self._seen[key]
                self._summarise(key, entry[1], now)

    def _summarise(self, key: tuple[str, str], count: int, now: float) -> None:
        if count:
            kind, peer = key
            self._write(now, self.SUMMARIES[kind], count, f" from {peer}" if peer else "")

    def _roll(self, now: float) -> None:
        """A new minute of the budget, once the last one is over."""
        if now - self._budget_start < self._window:
            return
        if self._over:
            self._log.warning(self.LEFT_OUT, self._over)
        self._budget_start, self._written, self._over = now, 0, 0

    def _write(self, now: float, message: str, *args: Any) -> None:
        self._roll(now)
        if self._written >= self._budget:
            self._over += 1
            self._schedule(self._budget_start + self._window)
            return
        self._written += 1
        self._log.warning(message, *args)

    def _schedule(self, when: float) -> None:
        if self._timer is not None:
            return
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:  # no loop runs: the counts wait for the next line
            return
        self._timer = loop.call_later(max(0.0, when - self._clock()), self.flush)


connection_log = ConnectionLog(logger)

# ---------------------------------------------------------------- the peer of a connection

_LINUX = sys.platform.startswith("linux")
_OWN_UID = os.geteuid() if hasattr(os, "geteuid") else None
# The lookup of the kernel's socket diagnostics (gateway_control._peer_uid),
# once prepare_guard has opened them (Linux only); None where they are not
# available, and the socket tables answer instead.
_peer_lookup: Callable[[tuple, tuple], int | None] | None = None


def open_peer_lookup() -> None:
    """Opens the kernel's socket diagnostics for the peers of connections,
    once; where they are not available (not Linux, or the query refused),
    the socket tables name the peers instead."""
    global _peer_lookup
    if not _LINUX or _OWN_UID is None or _peer_lookup is not None:
        return
    from torvel_platform.core.gateway_control import _open_peer_lookup, _peer_uid

    try:
        _open_peer_lookup()
    except OSError as exc:
        logger.warning("The kernel's socket diagnostics cannot name the peers of connections (%s); the socket "
                       "tables are read instead", exc)
        return
    _peer_lookup = _peer_uid


def peer_uid(transport: asyncio.BaseTransport) -> tuple[bool, int | None]:
    """Whether the kernel's socket diagnostics answered for the connection of
    ``transport``, and the account at its other end (None: not a socket of
    this machine, or gone). One lookup by the connection's own addresses,
    whose cost does not grow with the machine's sockets, and no descriptor."""
    peer, local = transport.get_extra_info("peername"), transport.get_extra_info("sockname")
    if not (isinstance(peer, tuple) and isinstance(local, tuple)):
        return True, None
    lookup = _peer_lookup
    if lookup is None:
        return False, None
    try:
        return True, lookup(peer, local)
    except OSError:
        return False, None


class PeerChecks:
    """Connections waiting to learn whether their other end is a socket of
    another account on this machine, as the kernel's socket tables tell,
    where the socket diagnostics do not (Linux only). Until then their
    transports do not read. The tables are read once for all connections that
    arrived since the last read began: a flood comes in bursts, and a read of
    the tables costs about as much for one connection as for a thousand. The
    read runs on a worker thread, one at a time, so that large tables
    (another account may open many sockets) slow no answer of the event loop.
    A connection whose other end is not found there (another machine's, or
    gone), or all of them where the tables cannot be read, is served."""

    def __init__(self) -> None:
        self._waiting: list[tuple[GatewayHTTP, asyncio.Transport]] = []
        self._reading = False

    def add(self, protocol: GatewayHTTP, transport: asyncio.Transport) -> None:
        transport.pause_reading()
        self._waiting.append((protocol, transport))
        if not self._reading:
            self._reading = True
            protocol.loop.call_soon(self._read, protocol.loop)

    def _read(self, loop: asyncio.AbstractEventLoop) -> None:
        from torvel_platform.core.gateway_control import _peer_uids

        waiting, self._waiting = self._waiting, []
        ends = [(transport.get_extra_info("peername"), transport.get_extra_info("sockname"))
                for _, transport in waiting]
        known = [i for i, (peer, local) in enumerate(ends) if isinstance(peer, tuple) and isinstance(local, tuple)]
        read = loop.run_in_executor(None, _peer_uids, [ends[i] for i in known])
        read.add_done_callback(lambda done: self._decide(loop, waiting, known, done))

    def _decide(self, loop: asyncio.AbstractEventLoop, waiting: list, known: list[int],
                read: asyncio.Future) -> None:
        uids: list[int | None] = [None] * len(waiting)
        if not read.cancelled() and read.exception() is None:
            for i, uid in zip(known, read.result()):
                uids[i] = uid
        else:
            logger.warning("The socket tables could not be read: %s", read.exception() if not read.cancelled()
                           else "the read was cancelled")
        try:
            for (protocol, transport), uid in zip(waiting, uids):
                if transport.is_closing():
                    continue
                if uid is not None and uid != _OWN_UID:
                    protocol.refuse(transport)
                else:
                    protocol.serve(transport)
        finally:
            self._reading = bool(self._waiting)
            if self._reading:
                loop.call_soon(self._read, loop)


peer_checks = PeerChecks()


# ---------------------------------------------------------------- descriptors and answers


def _descriptor(transport: asyncio.BaseTransport) -> int:
    sock = transport.get_extra_info("socket")
    try:
        return sock.fileno() if sock is not None else -1
    except OSError:
        return -1


def _drain(fd: int) -> None:
    """Reads and drops what the peer has sent so far (bounded), so that
    closing the socket does not answer it with a reset."""
    for _ in range(REFUSAL_DRAIN_READS):
        try:
            if not os.read(fd, 65536):
                return
        except OSError:  # nothing more for now (BlockingIOError), or gone
            return


try:
    import fcntl
    import termios

    # Bytes of a socket's send queue that the peer has not acknowledged
    # (SIOCOUTQ, the same request as TIOCOUTQ on Linux).
    _OUTQ: int | None = termios.TIOCOUTQ if _LINUX else None
except ImportError:  # no such requests on this platform
    _OUTQ = None


def _unacknowledged(fd: int) -> int:
    """The bytes of the socket's send queue that its peer has not taken yet;
    0 where the system does not tell."""
    if _OUTQ is None or fd < 0:
        return 0
    try:
        return struct.unpack("i", fcntl.ioctl(fd, _OUTQ, b"\0\0\0\0"))[0]
    except OSError:
        return 0


class AnswerWatch:
    """The transport that uvicorn writes a served connection's answers to:
    the connection's own, which counts what is written and closes the
    connection (abort: a close would wait for the answer) when its peer has
    taken no byte of a pending answer for SEND_TIMEOUT_S.

    What the peer has taken is what was written less what still waits: in
    asyncio's buffer and in the kernel's send queue (not sent, or not yet
    acknowledged). The kernel wakes asyncio's writer only when a good part of
    its send buffer is free, so under a slow but steady reader asyncio's
    buffer may stay as it is for a while; the kernel's queue shrinks with
    every byte the peer takes. While something is pending it is looked at
    every SEND_CHECK_INTERVAL_S; with nothing pending there is no timer."""

    def __init__(self, transport: asyncio.Transport, loop: asyncio.AbstractEventLoop,
                 client: tuple | None) -> None:
        self._transport = transport
        self._loop = loop
        self._client = client
        self._fd = _descriptor(transport)
        self._written = 0
        self._taken = 0
        self._taken_at = 0.0
        self._timer: asyncio.TimerHandle | None = None
        self._stopped = False

    def __getattr__(self, name: str) -> Any:
        return getattr(self._transport, name)

    def write(self, data: bytes) -> None:
        self._transport.write(data)
        self._written += len(data)
        if self._timer is None and not self._stopped:
            self._taken = self._written - self._pending()
            self._taken_at = self._loop.time()
            self._timer = self._loop.call_later(SEND_CHECK_INTERVAL_S, self._check)

    def stop(self) -> None:
        """The connection is gone: no more checks."""
        self._stopped = True
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _pending(self) -> int:
        return self._transport.get_write_buffer_size() + _unacknowledged(self._fd)

    def _check(self) -> None:
        self._timer = None
        if self._stopped:
            return
        pending = self._pending()
        if pending <= 0:  # all taken: the next answer arms the watch again
            return
        now = self._loop.time()
        taken = self._written - pending
        if taken > self._taken:
            self._taken, self._taken_at = taken, now
        elif now - self._taken_at >= SEND_TIMEOUT_S:
            client = self._client
            connection_log.note("send", client[0] if client else "",
                                "Closed a connection from %s that took no byte of its answer within %g s",
                                f"{client[0]}:{client[1]}" if client else "an unknown peer", SEND_TIMEOUT_S)
            self._transport.abort()
            return
        self._timer = self._loop.call_later(min(SEND_CHECK_INTERVAL_S, self._taken_at + SEND_TIMEOUT_S - now),
                                            self._check)


class _RequestLines:
    """The logger of one HTTP connection: what uvicorn warns of a request it
    refuses before the gateway sees it (a malformed request, an upgrade it
    does not serve) goes through the connection log; everything else to
    uvicorn's own logger."""

    def __init__(self, protocol: "GatewayHTTP", logger: logging.Logger) -> None:
        self._protocol = protocol
        self._logger = logger

    def warning(self, message: str, *args: Any, **kwargs: Any) -> None:
        client = self._protocol.client
        connection_log.note("request", client[0] if client else "", "%s (from %s)",
                            message % args if args else message,
                            f"{client[0]}:{client[1]}" if client else "an unknown peer")

    def __getattr__(self, name: str) -> Any:
        return getattr(self._logger, name)


class GatewayHTTP(H11Protocol):
    """uvicorn's HTTP/1.1 protocol on h11, the one its "auto" choice takes
    here (httptools is not installed), with the rules of the gateway.

    - A connection of another account (``peer_uid``, decided as the
      connection is made; where the socket diagnostics do not answer,
      ``PeerChecks``) is answered with the fixed 401 and the end of what the
      gateway sends, and closed as soon as its first bytes arrive (they are
      dropped unread), or after REFUSAL_LINGER_S when none come. It never
      becomes a connection of the server, and no byte of it reaches h11 or
      the app. (Closed at once, before the peer has sent its request, the
      socket would answer that request with a reset, and the peer might see
      only the reset, not the refusal.) While many connections are open (the
      accept guard is ``crowded()``) it is closed at once instead, after what
      the peer has sent already is read and dropped.
    - A connection that has sent no whole request head within
      REQUEST_HEAD_TIMEOUT_S of connecting, or of its previous answer, is
      closed. uvicorn's own keep-alive timer does not do this: any byte
      cancels it, and it is not armed before the first request. A request head
      is whole when h11 hands uvicorn a Request event, which is when uvicorn
      makes the request's scope; so ``handle_events`` watches ``self.scope``.
    - A served connection's answers go through its ``AnswerWatch``, which
      closes it when the peer has taken no byte of a pending answer for
      SEND_TIMEOUT_S. uvicorn stops writing while the transport's buffer is
      full, and stops reading pipelined requests meanwhile, so without it a
      peer that never reads would hold its connection for good.

    uvicorn's warnings about requests it refuses itself are written through
    the connection log (``_RequestLines``)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.logger = _RequestLines(self, self.logger)  # type: ignore[assignment]
        self._state = "new"  # then "served" or "refused"
        self._head_timer: asyncio.TimerHandle | None = None
        self._answers: AnswerWatch | None = None

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        if not _LINUX or _OWN_UID is None:
            self.serve(transport)
            return
        answered, uid = peer_uid(transport)
        if not answered:
            peer_checks.add(self, transport)
        elif uid is not None and uid != _OWN_UID:
            self.refuse(transport)
        else:
            self.serve(transport)

    def serve(self, transport: asyncio.Transport) -> None:
        """Serve the connection as uvicorn does, its answers watched."""
        self._state = "served"
        self._answers = AnswerWatch(transport, self.loop, transport.get_extra_info("peername"))
        super().connection_made(self._answers)  # type: ignore[arg-type]
        self._await_head()
        transport.resume_reading()

    def refuse(self, transport: asyncio.Transport) -> None:
        """The fixed 401, the end of sending, and the close."""
        self._state = "refused"
        self.transport = transport
        transport.write(UNAUTHORIZED_RESPONSE)
        try:
            transport.write_eof()
        except OSError:
            # The other end had hung up before the answer (a probe that only
            # connects): the answer met a reset, and there is nothing to wait
            # for.
            transport.close()
            return
        if crowded():
            # Many connections open: the answer is on its way, and the
            # peer's first bytes are not waited for.
            _drain(_descriptor(transport))
            transport.close()
            return
        transport.resume_reading()
        self._head_timer = self.loop.call_later(REFUSAL_LINGER_S, transport.close)

    def data_received(self, data: bytes) -> None:
        if self._state == "refused":
            self.transport.close()
            return
        super().data_received(data)

    def connection_lost(self, exc: Exception | None) -> None:
        self._stop_head_timer()
        if self._answers is not None:
            self._answers.stop()
        if self._state != "served":
            return
        super().connection_lost(exc)

    def handle_events(self) -> None:
        before = self.scope
        super().handle_events()
        if self.scope is not before:
            self._stop_head_timer()

    def on_response_complete(self) -> None:
        # Armed before uvicorn goes on to a pipelined request, whose head
        # (through handle_events) stops it again.
        if not self.transport.is_closing():
            self._await_head()
        super().on_response_complete()

    def _await_head(self) -> None:
        self._stop_head_timer()
        self._head_timer = self.loop.call_later(REQUEST_HEAD_TIMEOUT_S, self._head_timed_out)

    def _stop_head_timer(self) -> None:
        if self._head_timer is not None:
            self._head_timer.cancel()
            self._head_timer = None

    def _head_timed_out(self) -> None:
        self._head_timer = None
        if self.transport.is_closing():
            return
        client = self.client
        connection_log.note("head", client[0] if client else "",
                            "Closed a connection from %s that sent no whole request head within %g s",
                            f"{client[0]}:{client[1]}" if client else "an unknown peer", REQUEST_HEAD_TIMEOUT_S)
        self.transport.close()


def prepare_guard() -> None:
    """What the guard needs before the gateway serves: the raised limit of
    open files and the kernel's socket diagnostics for the peers of
    connections. (The room of connections is set when the server starts,
    from what the gateway holds then.)"""
    raise_open_file_limit()
    open_peer_lookup()
