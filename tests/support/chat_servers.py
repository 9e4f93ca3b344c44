"""Loopback chat servers that speak the Ollama API and the OpenAI
chat-completions API, for tests of the chat clients and of their callers.

Each server binds a free port on a loopback address (127.0.0.1 unless told
otherwise), plain or over TLS, records every request and answers from queues
of scripted replies that the test fills. A reply may redirect elsewhere, or
trickle out one byte at a time. The fixtures at the end start one server each
and stop it at teardown even when the test fails; import them into a
conftest.py to use them, with ``_clean_llm_env``, which keeps the machine's own
language-model settings away from every test of that folder.
"""

from __future__ import annotations

import json
import os
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pytest


# A trickling answer is cut off (the connection closed) after this many
# seconds, so that a client that waits for all of it fails instead of hanging.
DRIP_LIMIT = 10.0


@dataclass
class Reply:
    """One scripted answer: a dict or list body is sent as JSON.

    `delay`: seconds before the answer is sent. `drip`: when set, the whole
    answer (status line, headers, body) is sent one byte at a time, this many
    seconds apart, for at most DRIP_LIMIT seconds."""

    status: int = 200
    body: Any = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    drip: float = 0.0


def redirect(status: int, location: str) -> Reply:
    """A redirect answer (3xx) pointing at `location`, with the body "moved"."""
    return Reply(status, "moved", {"Location": location})


@dataclass
class Request:
    method: str
    path: str
    headers: dict  # lower-cased names
    body: bytes

    def json(self):
        return json.loads(self.body)


def closed_port(host: str = "127.0.0.1") -> int:
    """A port on `host` on which nothing listens (connections are refused)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def client_without_server(kind: str):
    """An Ollama ("ollama") or OpenAI-compatible ("openai") chat client of
    model "m" whose address is a loopback port on which nothing listens."""
    from torvel_platform.llm.config import LLMConfig
    from torvel_platform.llm.ollama_client import OllamaClient
    from torvel_platform.llm.openai_client import OpenAIClient

    url = f"http://127.0.0.1:{closed_port()}"
    if kind == "ollama":
        return OllamaClient(LLMConfig(model="m", base_url=url))
    return OpenAIClient(LLMConfig(provider="openai", model="m", base_url=url))


def make_tls_cert(folder: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 and localhost, made with
    openssl; returns (certificate, key). Trust it with SSL_CERT_FILE."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=60,
    )
    return cert, key


class ChatServer:
    """A threaded HTTP server on `host`; subclasses answer in `answer`."""

    def __init__(self, host: str = "127.0.0.1", tls: tuple[Path, Path] | None = None):
        self.requests: list[Request] = []
        self._stopping = threading.Event()
        self._connections: set[socket.socket] = set()
        self._lock = threading.Lock()
        self.scheme = "https" if tls else "http"
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = 30

            def log_message(self, *args):
                pass

            def setup(self):
                if isinstance(self.request, ssl.SSLSocket):
                    self.request.do_handshake()
                super().setup()

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                headers = {k.lower(): v for k, v in self.headers.items()}
                req = Request(self.command, self.path, headers, body)
                with outer._lock:
                    outer.requests.append(req)
                reply = outer.answer(req)
                if reply.delay and outer._stopping.wait(reply.delay):
                    return
                payload, headers = reply.body, dict(reply.headers)
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload).encode()
                    headers.setdefault("Content-Type", "application/json")
                elif isinstance(payload, str):
                    payload = payload.encode()
                if reply.drip:
                    self._drip(reply, headers, payload)
                    return
                try:
                    self.send_response(reply.status)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:
                    pass

            def _drip(self, reply, headers, payload):
                head = [f"HTTP/1.1 {reply.status} {self.responses.get(reply.status, ('',))[0]}"]
                head += [f"{k}: {v}" for k, v in headers.items()]
                head += [f"Content-Length: {len(payload)}", "", ""]
                data = "\r\n".join(head).encode("latin-1") + payload
                give_up = time.monotonic() + DRIP_LIMIT
                self.close_connection = True
                try:
                    for i in range(len(data)):
                        if i and (outer._stopping.wait(reply.drip) or time.monotonic() > give_up):
                            return
                        self.wfile.write(data[i:i + 1])
                except OSError:
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                conn, addr = self.socket.accept()
                if tls:
                    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    ctx.load_cert_chain(str(tls[0]), str(tls[1]))
                    conn = ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
                with outer._lock:
                    outer._connections.add(conn)
                return conn, addr

            def shutdown_request(self, request):
                with outer._lock:
                    outer._connections.discard(request)
                super().shutdown_request(request)

            def handle_error(self, request, client_address):
                pass  # a client that went away, or plain HTTP sent to TLS

        self._server = Server((host, 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.01},
                                        daemon=True)

    # -- set-up

    @property
    def host(self) -> str:
        return self._server.server_address[0]

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def address(self) -> str:
        """host:port, without scheme."""
        return f"{self.host}:{self.port}"

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.address}"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            connections = list(self._connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        self._thread.join(timeout=5)

    # -- what was asked

    def client_sockets(self) -> list[int]:
        """Descriptors that this process still holds on connections to this
        server (their client side); a client that is done holds none."""
        port = f"{self.port:04X}"
        inodes = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                fields = row.split()
                if fields[2].endswith(":" + port) and fields[9] != "0":
                    inodes.add(fields[9])
        held = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                held.append(int(fd))
        return held

    def bodies(self, method: str, path: str) -> list:
        """Decoded JSON bodies of the requests to `path` (query ignored)."""
        return [r.json() for r in self.requests if r.method == method and r.path.split("?")[0] == path]

    def answer(self, req: Request) -> Reply:  # pragma: no cover - overridden
        return Reply(404, {"error": "not found"})


def _next(queue: list, default):
    return queue.pop(0) if queue else default


# ---------------------------------------------------------------- Ollama


def ollama_error(status: int, text: str) -> Reply:
    """An error answer as the Ollama server gives it."""
    return Reply(status, {"error": text})


class OllamaServer(ChatServer):
    """Speaks GET /api/tags, POST /api/chat and POST /api/generate.

    - `models`: installed model names listed by /api/tags.
    - `tags_replies`: Replies used before the listing (e.g. a probe that
      succeeds, then a failing listing).
    - `chat_replies`: assistant message mappings (wrapped in a chat reply) or
      Replies; "ok" when the queue is empty.
    - `generate_replies`: mappings merged into a generation reply (e.g.
      {"done": False}) or Replies; a finished "ok" when empty.
    """

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.models: list[str] = []
        self.tags_replies: list[Reply] = []
        self.chat_replies: list = []
        self.generate_replies: list = []

    def answer(self, req: Request) -> Reply:
        path = req.path.split("?")[0]
        if req.method == "GET" and path == "/api/tags":
            return _next(self.tags_replies, None) or Reply(body={"models": [
                {"name": m, "model": m, "modified_at": "2024-01-01T00:00:00Z", "size": 1,
                 "digest": "0" * 64, "details": {"format": "gguf"}} for m in self.models]})
        if req.method == "POST" and path == "/api/chat":
            item = _next(self.chat_replies, {"role": "assistant", "content": "ok"})
            if isinstance(item, Reply):
                return item
            return Reply(body={"model": req.json().get("model"), "created_at": "2024-01-01T00:00:00Z",
                               "message": item, "done": True, "done_reason": "stop"})
        if req.method == "POST" and path == "/api/generate":
            item = _next(self.generate_replies, {})
            if isinstance(item, Reply):
                return item
            body = {"model": req.json().get("model"), "created_at": "2024-01-01T00:00:00Z",
                    "response": "ok", "done": True}
            body.update(item)
            return Reply(body=body)
        return Reply(404, "404 page not found")


# ---------------------------------------------------------------- OpenAI-compatible


def openai_message(content=None, tool_calls=None, role="assistant") -> dict:
    message = {"role": role, "content": content}
    if tool_calls is not None:
        message["tool_calls"] = tool_calls
    return message


def openai_tool_call(name, arguments, call_id="call_abc") -> dict:
    """A tool call as an OpenAI-compatible endpoint returns it."""
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}


def _strict_problem(messages) -> str | None:
    """What a hosted endpoint would refuse about the turns, or None."""
    if not isinstance(messages, list) or not messages:
        return "'messages' must be a non-empty array"
    seen_ids: set[str] = set()
    pending: list[str] = []
    for i, turn in enumerate(messages):
        if not isinstance(turn, dict) or turn.get("role") not in ("system", "user", "assistant", "tool"):
            return f"messages[{i}]: invalid message"
        if turn["role"] == "tool":
            call_id = turn.get("tool_call_id")
            if not isinstance(call_id, str) or not call_id:
                return f"messages[{i}]: missing required parameter 'tool_call_id'"
            if call_id not in pending:
                return (f"messages[{i}]: messages with role 'tool' must be a response to a preceding "
                        "message with 'tool_calls'")
            pending.remove(call_id)
            continue
        if pending:
            return ("An assistant message with 'tool_calls' must be followed by tool messages responding "
                    f"to each 'tool_call_id'. Missing: {', '.join(pending)}")
        if turn["role"] == "assistant" and turn.get("tool_calls"):
            for j, call in enumerate(turn["tool_calls"]):
                where = f"messages[{i}].tool_calls[{j}]"
                if not isinstance(call, dict):
                    return f"{where}: expected an object"
                if not isinstance(call.get("id"), str) or not call["id"]:
                    return f"{where}: missing required parameter 'id'"
                if call["id"] in seen_ids:
                    return f"{where}: duplicate tool call id {call['id']}"
                if call.get("type") != "function":
                    return f"{where}: missing required parameter 'type'"
                function = call.get("function")
                if not isinstance(function, dict) or not isinstance(function.get("name"), str):
                    return f"{where}.function: missing required parameter 'name'"
                if not isinstance(function.get("arguments"), str):
                    return f"{where}.function.arguments: expected a string, got an object"
                seen_ids.add(call["id"])
                pending.append(call["id"])
    if pending:
        return ("An assistant message with 'tool_calls' must be followed by tool messages responding "
                f"to each 'tool_call_id'. Missing: {', '.join(pending)}")
    return None


class OpenAIServer(ChatServer):
    """Speaks POST {prefix}/v1/chat/completions and GET {prefix}/v1/models.

    - `prefix`: a path in front of /v1 (e.g. "/proxy"); empty by default.
    - `models`: model ids of the listing; `models_replies`: Replies used
      before it.
    - `chat_replies`: message mappings (wrapped in a completion) or Replies
      (sent as they are); "ok" when the queue is empty.
    - `key`: when set, a request without "Bearer <key>" gets 401.
    - `strict`: check tool-call turns as a hosted endpoint does (ids, type,
      arguments as text, every call answered by a tool turn) and answer 400.
    """

    def __init__(self, *args, prefix: str = "", **kw):
        super().__init__(*args, **kw)
        self.prefix = prefix
        self.models: list[str] = []
        self.models_replies: list[Reply] = []
        self.chat_replies: list = []
        self.key: str | None = None
        self.strict = False

    @property
    def base_url(self) -> str:
        return self.url + self.prefix

    @property
    def chat_path(self) -> str:
        return self.prefix + "/v1/chat/completions"

    @property
    def models_path(self) -> str:
        return self.prefix + "/v1/models"

    def chats(self) -> list:
        return self.bodies("POST", self.chat_path)

    def answer(self, req: Request) -> Reply:
        path = req.path.split("?")[0]
        if path not in (self.chat_path, self.models_path):
            return Reply(404, {"error": {"message": f"Unknown request URL: {req.method} {path}"}})
        if self.key is not None and req.headers.get("authorization") != f"Bearer {self.key}":
            return Reply(401, {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}})
        if req.method == "GET" and path == self.models_path:
            return _next(self.models_replies, None) or Reply(body={
                "object": "list", "data": [{"id": m, "object": "model", "owned_by": "test"} for m in self.models]})
        if req.method == "POST" and path == self.chat_path:
            if self.strict:
                problem = _strict_problem(req.json().get("messages"))
                if problem:
                    return Reply(400, {"error": {"message": problem, "type": "invalid_request_error"}})
            item = _next(self.chat_replies, openai_message("ok"))
            if isinstance(item, Reply):
                return item
            finish = "tool_calls" if item.get("tool_calls") else "stop"
            return Reply(body={"id": "chatcmpl-1", "object": "chat.completion", "created": 0,
                               "model": req.json().get("model"),
                               "choices": [{"index": 0, "message": item, "finish_reason": finish}],
                               "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})
        return Reply(405, {"error": {"message": "method not allowed"}})


# ---------------------------------------------------------------- fixtures

# The machine's language-model settings: the host's, and those that the ollama
# library and the TLS layer read when a client is built.
LLM_ENV_VARS = (
    "OLLAMA_HOST", "OLLAMA_API_KEY", "TORVEL_OLLAMA_KEEP_ALIVE", "TORVEL_LLM_PROVIDER", "TORVEL_LLM_URL",
    "TORVEL_OLLAMA_URL", "TORVEL_MODEL", "TORVEL_LLM_API_KEY", "TORVEL_LLM_EGRESS", "TORVEL_LLM_DETECT",
    "SSL_CERT_FILE", "SSL_CERT_DIR",
)


@pytest.fixture(autouse=True)
def _clean_llm_env(monkeypatch):
    """None of the machine's language-model settings (autouse where imported)."""
    for var in LLM_ENV_VARS:
        monkeypatch.delenv(var, raising=False)



@pytest.fixture
def chat_servers():
    """Factory: chat_servers(OllamaServer | OpenAIServer, host=..., tls=...,
    **kw) starts a server; every server is stopped at teardown."""
    started: list[ChatServer] = []

    def make(cls, **kw):
        server = cls(**kw)
        started.append(server)
        return server.start()

    try:
        yield make
    finally:
        for server in started:
            server.stop()


@pytest.fixture
def ollama_server(chat_servers) -> OllamaServer:
    """An Ollama API server on 127.0.0.1."""
    return chat_servers(OllamaServer)


@pytest.fixture
def openai_server(chat_servers) -> OpenAIServer:
    """An OpenAI chat-completions server on 127.0.0.1."""
    return chat_servers(OpenAIServer)
