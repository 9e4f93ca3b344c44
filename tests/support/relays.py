"""A loopback relay of the owner's in front of a gateway that resets
connections, as a system under a storm of connections may reset one it has
only just made, or as a gateway stopped or restarted does::

    relay = DroppingRelay(gw.port, drop_with=b'"tools/call"')
    try:
        ...  # point the client at relay.port
    finally:
        relay.close()

It resets the first ``drop_posts`` connections that begin with a POST,
before anything of them is passed on (``dropped`` counts them), and, with
``drop_with``, a connection as soon as data holding those bytes comes
through it from the client; that data is not passed on (``dropped_with``
counts them). ``calls`` counts the tools' calls that came through, passed on
or not."""

from __future__ import annotations

import contextlib
import socket
import struct
import threading


class DroppingRelay:
    def __init__(self, target: int, *, drop_posts: int = 0, drop_with: bytes | None = None):
        self.target = target
        self.drop_posts = drop_posts
        self.drop_with = drop_with
        self.dropped = 0
        self.dropped_with = 0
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
                if inspect:
                    if b'"tools/call"' in data:
                        self.calls += 1
                    if self.drop_with is not None and self.drop_with in data:
                        self.dropped_with += 1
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
