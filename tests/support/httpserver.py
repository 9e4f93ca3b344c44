"""A small HTTP server on 127.0.0.1 whose routes the test sets."""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable

import pytest


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes

    def json(self):
        return json.loads(self.body)


@dataclass
class Response:
    status: int = 200
    body: bytes | str | dict | list = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0


class LoopbackServer:
    """Routes are (method, path) -> Response or callable(Request) -> Response.

    Unknown routes answer 404. Every request is recorded in ``requests``."""

    def __init__(self):
        self.routes: dict[tuple[str, str], Response | Callable[[Request], Response]] = {}
        self.requests: list[Request] = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # answer at once, not after the client's delayed ACK

            def log_message(self, *args):  # quiet
                pass

            def handle(self):
                # A client that hangs up before its request is read (a
                # probe that gives up, a reset) is no fault of the server's.
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, dict(self.headers), body)
                outer.requests.append(req)
                route = outer.routes.get((self.command, self.path))
                if route is None:
                    route = outer.routes.get((self.command, self.path.split("?")[0]))
                resp = route(req) if callable(route) else route
                if resp is None:
                    resp = Response(404, b"not found")
                if resp.delay:
                    threading.Event().wait(resp.delay)
                payload = resp.body
                headers = dict(resp.headers)
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload).encode()
                    headers.setdefault("Content-Type", "application/json")
                elif isinstance(payload, str):
                    payload = payload.encode()
                try:
                    self.send_response(resp.status)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def route(self, path: str, response=None, method: str = "GET", **kw):
        """Set a route; ``response`` is a Response, a callable, or None to
        build a Response from the keywords (status, body, headers, delay)."""
        self.routes[(method, path)] = response if response is not None else Response(**kw)

    def start(self):
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


def serving():
    """A started LoopbackServer for a fixture (``yield from serving()``); it is
    stopped when the fixture ends, also after a failed test."""
    server = LoopbackServer()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="package")
def contract_server():
    """One loopback server for the solver contracts of the tests of one
    package (each registry or test routes its own aliases); stopped when the
    package is done. Import it into a conftest.py to use it."""
    yield from serving()
