"""The gateway's accept guard: which connections it takes, and when, so that
however fast they come the descriptors of its own work never run out.

Connections never take the reserve of descriptors that the gateway keeps for
its own work (its runs, the files they write, its log): the soft limit of
open files is raised to the hard one at start (``raise_open_file_limit``),
and ``AcceptGuard`` accepts connections only while fewer are open than the
limit leaves beside the reserve (the larger of 128 and an eighth of the
limit, ``reserve_for``) and what the gateway holds itself
(``connection_room``); beyond that they wait in the kernel's queue, which
holds no descriptor of the gateway's. ``GuardedServer`` is uvicorn's server
on listening sockets of its own (``bind_listeners``), whose connections only
the guard accepts; while many connections are open it is ``crowded()``, and
the connection guard then closes a refused connection at once.

A line about a connection that could not be accepted goes through the
connection log that the guard is given: the gateway's ``ConnectionLog``
(``torvel_platform.mcp.gateway_guard``), which keeps such lines few however
many there are. This module imports nothing of the connection guard's.
"""

from __future__ import annotations

import asyncio
import errno
import logging
import os
import socket
import sys
from typing import Any, Callable, Protocol

import uvicorn
from uvicorn.server import STARTUP_FAILURE
from uvicorn.server import logger as uvicorn_logger

logger = logging.getLogger("torvel.gateway")

# The reserve of descriptors that connections never take: the larger of
# RESERVE_MIN and 1/RESERVE_SHARE of the limit of open files. Beside it the
# gateway's own work (runs, logs, run records) has OWN_WORK_DESCRIPTORS more
# than it holds at start.
RESERVE_MIN = 128
RESERVE_SHARE = 8
OWN_WORK_DESCRIPTORS = 64
# Connections taken in one turn of the event loop, at most, and the kernel's
# queue of connections not taken yet (which holds no descriptor of the
# gateway's). Where the limit of open files is unlimited, connections have
# ROOM_UNLIMITED.
ACCEPTS_PER_TURN = 64
LISTEN_BACKLOG = 2048
ROOM_UNLIMITED = 1 << 20
# Seconds before accepting again after the system refused an accept.
ACCEPT_RETRY_S = 1.0
# What accept() reports of a connection that failed before it was taken (a
# peer that reset it, or a network error pending on it): the next one is
# taken.
ACCEPT_PEER_ERRORS = frozenset(code for code in (
    errno.ECONNABORTED, errno.EPROTO, errno.ENOPROTOOPT, errno.EHOSTDOWN, getattr(errno, "ENONET", None),
    errno.EHOSTUNREACH, errno.EOPNOTSUPP, errno.ENETDOWN, errno.ENETUNREACH, errno.ECONNRESET) if code is not None)


class ConnectionNotes(Protocol):
    """What the accept guard needs of the gateway's connection log
    (``gateway_guard.ConnectionLog``): one event of ``kind`` from ``peer``,
    whose line is ``message`` with ``args`` when it is written."""

    def note(self, kind: str, peer: str, message: str, *args: Any) -> None: ...


# ---------------------------------------------------------------- the reserve of descriptors


def reserve_for(limit: int) -> int:
    """The descriptors that connections never take, at a limit of open files
    of ``limit``: the larger of RESERVE_MIN and 1/RESERVE_SHARE of it. Below a
    limit of 1024, a quarter of the limit at most, so that connections keep
    some room."""
    reserve = max(RESERVE_MIN, limit // RESERVE_SHARE)
    return min(reserve, limit // 4) if limit < 1024 else reserve


def connection_room(limit: int, held: int) -> int:
    """How many connections may be open at once at a limit of open files of
    ``limit`` when the gateway holds ``held`` descriptors of its own: what is
    left beside the reserve, those, and the room of its own work (runs,
    logs, run records), at least one."""
    work = min(OWN_WORK_DESCRIPTORS, limit // 8)
    return max(1, limit - reserve_for(limit) - held - work)


def open_descriptors() -> int | None:
    """How many descriptors this process holds; None where the system does
    not list them."""
    for folder in ("/proc/self/fd", "/dev/fd"):
        try:
            # The listing holds one of its own.
            return len(os.listdir(folder)) - 1
        except OSError:
            continue
    return None


def raise_open_file_limit() -> None:
    """Raise the soft limit of open files to the hard one; where the system
    refuses that (an unlimited hard limit on macOS), to the largest power of
    two it takes. A limit that cannot be raised is left as it is."""
    try:
        import resource
    except ImportError:  # no such limits on this platform
        return
    infinity = resource.RLIM_INFINITY
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == infinity or (hard != infinity and soft >= hard):
        return
    wanted = [hard]
    size = 1 << 20
    while size > soft:
        if hard == infinity or size < hard:
            wanted.append(size)
        size >>= 1
    for value in wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (value, hard))
        except (ValueError, OSError):
            continue
        logger.info("Open-file limit raised from %s to %s", soft, "unlimited" if value == infinity else value)
        return


def _soft_open_file_limit() -> int | None:
    """The soft limit of open files; None where there is none."""
    try:
        import resource
    except ImportError:  # no such limits on this platform
        return None
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return None if soft == resource.RLIM_INFINITY else soft


# ---------------------------------------------------------------- the accept guard


class _Counted(socket.socket):
    """An accepted connection's socket, which tells the guard when it is
    closed (asyncio's transport closes it once the connection is lost)."""

    __slots__ = ("_guard",)
    _guard: AcceptGuard | None

    def close(self) -> None:
        guard, self._guard = getattr(self, "_guard", None), None
        super().close()
        if guard is not None:
            guard.connection_closed()


class _Listener(socket.socket):
    """A listening socket whose connections only the guard accepts: asyncio's
    own accept loop, which takes up to the listen backlog in one turn, gets
    none of them."""

    def accept(self):  # type: ignore[override]
        raise BlockingIOError(errno.EAGAIN, "connections are accepted by the gateway's accept guard")

    def take(self) -> tuple[socket.socket, Any]:
        """The guard's accept."""
        return socket.socket.accept(self)


def bind_listeners(host: str | None, port: int) -> list[_Listener]:
    """Listening sockets for ``host`` (every address it names; all
    interfaces for "" or None) and ``port``, bound as asyncio binds a
    server's, not listening yet."""
    hosts = None if host == "" else host
    infos = dict.fromkeys(socket.getaddrinfo(hosts, port, family=socket.AF_UNSPEC, type=socket.SOCK_STREAM,
                                             flags=socket.AI_PASSIVE))
    sockets: list[_Listener] = []
    try:
        for family, kind, proto, _, address in infos:
            try:
                sock = _Listener(family, kind, proto)
            except OSError:  # a family this system does not have
                continue
            sockets.append(sock)
            if os.name == "posix" and sys.platform != "cygwin":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, True)
            if family == socket.AF_INET6 and hasattr(socket, "IPPROTO_IPV6"):
                # One family a socket, as asyncio binds them.
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, True)
            try:
                sock.bind(address)
            except OSError as err:
                raise OSError(err.errno, f"error while attempting to bind on address {address!r}: "
                                         f"{(err.strerror or str(err)).lower()}") from None
    except BaseException:
        for sock in sockets:
            sock.close()
        raise
    return sockets


class AcceptGuard:
    """Accepts the connections of the gateway's listening sockets, never more
    at once than ``room``, so that a reserve of descriptors stays free for
    the gateway's own work however fast connections come.

    asyncio's own accept loop takes up to the listen backlog in one turn of
    the event loop, before any of those connections is looked at: at a low
    limit of open files, a burst takes every descriptor. Here each turn
    takes at most ACCEPTS_PER_TURN, and only while fewer than ``room``
    accepted connections are open (their sockets are counted from accept to
    close). At ``room`` the listening sockets are no longer watched: new
    connections wait in the kernel's queue, which costs no descriptor, and
    are taken as soon as a connection closes. A connection of another
    account is closed at once while ``crowded()``: from a quarter of
    ``room`` on. A failed accept (other than of a connection that failed on
    its own way in) is a line of ``connection_log``, the gateway's connection
    log."""

    def __init__(self, loop: asyncio.AbstractEventLoop, listeners: list[_Listener],
                 protocol_factory: Callable[[], asyncio.Protocol], *, room: int,
                 connection_log: ConnectionNotes) -> None:
        self._loop = loop
        self._listeners = listeners
        self._factory = protocol_factory
        self._connection_log = connection_log
        self.room = room
        self.open = 0
        self._watching = False
        self._retry: asyncio.TimerHandle | None = None
        self._stopped = False

    def start(self) -> None:
        """Take over the listening sockets from asyncio's accept loop."""
        for sock in self._listeners:
            sock.setblocking(False)
            self._loop.remove_reader(sock.fileno())
        self._watch()

    def stop(self) -> None:
        """Take no more connections: the listening sockets are no longer
        watched. (Connections taken already are left to their transports.)"""
        self._stopped = True
        self._unwatch()
        if self._retry is not None:
            self._retry.cancel()
            self._retry = None

    def crowded(self) -> bool:
        return self.open >= max(1, self.room // 4)

    def connection_closed(self) -> None:
        """An accepted connection's socket was closed: room for the next."""
        self.open -= 1
        if not self._watching and self._retry is None and self.open < self.room:
            self._watch()

    def _watch(self) -> None:
        if self._stopped or self._watching:
            return
        for sock in self._listeners:
            self._loop.add_reader(sock.fileno(), self._ready, sock)
        self._watching = True

    def _unwatch(self) -> None:
        if not self._watching:
            return
        for sock in self._listeners:
            if sock.fileno() >= 0:
                self._loop.remove_reader(sock.fileno())
        self._watching = False

    def _resume(self) -> None:
        self._retry = None
        if self.open < self.room:
            self._watch()

    def _ready(self, sock: _Listener) -> None:
        for _ in range(min(ACCEPTS_PER_TURN, self.room - self.open)):
            try:
                conn, _ = sock.take()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                if exc.errno in ACCEPT_PEER_ERRORS:
                    # That connection failed before it was taken: the next.
                    continue
                # Out of descriptors or memory all the same: look again in a
                # while; the connections wait in the kernel's queue.
                self._connection_log.note("accept", "", "Could not accept a connection: %s", exc)
                self._unwatch()
                self._retry = self._loop.call_later(ACCEPT_RETRY_S, self._resume)
                return
            self._take(conn)
        if self.open >= self.room:
            self._unwatch()

    def _take(self, conn: socket.socket) -> None:
        counted = _Counted(conn.family, conn.type, conn.proto, fileno=conn.detach())
        counted._guard = self
        counted.setblocking(False)
        self.open += 1
        try:
            self._loop.create_task(self._connect(counted))
        except BaseException:
            counted.close()
            raise

    async def _connect(self, sock: socket.socket) -> None:
        try:
            await self._loop.connect_accepted_socket(self._factory, sock)
        except Exception:
            # Gone before it was made (its transport closed it), or never
            # made: either way its socket is closed.
            sock.close()


# The accept guard of the server that runs in this process, once it takes
# connections.
_accept_guard: AcceptGuard | None = None


def crowded() -> bool:
    """Whether many connections are open at once (the accept guard of the
    server that runs here is ``crowded()``); False before it runs."""
    return _accept_guard is not None and _accept_guard.crowded()


class GuardedServer(uvicorn.Server):
    """uvicorn's server on listening sockets of its own, whose connections
    the accept guard takes."""

    _listeners: list[_Listener] = []

    def __init__(self, config: uvicorn.Config, *, connection_log: ConnectionNotes,
                 serving: Callable[[], None] | None = None) -> None:
        """``connection_log`` takes the lines about connections that could
        not be accepted; ``serving`` is called once the server takes
        connections."""
        super().__init__(config)
        self._connection_log = connection_log
        self._serving = serving

    async def startup(self, sockets: list[socket.socket] | None = None) -> None:
        global _accept_guard
        config = self.config
        try:
            self._listeners = bind_listeners(config.host, config.port)
        except OSError as exc:
            uvicorn_logger.error(exc)
            sys.exit(STARTUP_FAILURE)
        # asyncio listens on them, but accepts nothing until the guard has
        # taken over.
        await super().startup(sockets=list(self._listeners))
        if not self.started:
            return
        for sock in self._listeners:
            sock.listen(LISTEN_BACKLOG)
        limit = _soft_open_file_limit()
        held = open_descriptors()
        room = ROOM_UNLIMITED if limit is None else connection_room(limit, held if held is not None else 64)
        loop = asyncio.get_running_loop()

        def protocol() -> asyncio.Protocol:
            return config.http_protocol_class(config=config, server_state=self.server_state,  # type: ignore
                                              app_state=self.lifespan.state, _loop=loop)

        _accept_guard = AcceptGuard(loop, self._listeners, protocol, room=room, connection_log=self._connection_log)
        _accept_guard.start()
        logger.info("Connections take at most %d descriptors (limit of open files %s, %s held at start)", room,
                    "unlimited" if limit is None else limit, "?" if held is None else held)
        if self._serving is not None:
            self._serving()

    async def shutdown(self, sockets: list[socket.socket] | None = None) -> None:
        if _accept_guard is not None:
            _accept_guard.stop()
        await super().shutdown(sockets=list(self._listeners))
