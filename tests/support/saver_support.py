"""Test doubles of the save flow.

- `SaveRecorder`: one ordered log of what the save flow does (console lines,
  gateway clients made, save requests sent) with programmable replies.
- `ConsoleTap`: stands in for the module's console; renders each line with a
  real rich console (so markup errors surface) and logs the plain text.
- `StubProduct`: the two properties the save flow reads of a product.
- `write_save_request`: what the gateway's save tool does with one request,
  through the real product writers.
- `McpGateway`: a real MCP server over streamable HTTP on 127.0.0.1, in a
  thread, whose `save_results` tool hands each call to a Python function and
  whose /health answers as this account's gateway.
"""

from __future__ import annotations

import getpass
import io
import os
import socket
import threading
import time
from pathlib import Path
from typing import Any, Callable

from rich.console import Console


class ConsoleTap:
    def __init__(self, log: list):
        self._log = log
        self._buffer = io.StringIO()
        self._console = Console(file=self._buffer, width=10_000, color_system=None, highlight=False)

    def print(self, markup, **kwargs):
        self._console.print(markup, **kwargs)
        text = self._buffer.getvalue()
        self._buffer.seek(0)
        self._buffer.truncate()
        self._log.append(("print", text.removesuffix("\n"), markup))


class SaveRecorder:
    """Records the save flow's effects in order; `reply` decides each answer."""

    def __init__(self):
        self.events: list[tuple] = []
        self.reply: Callable[[dict], Any] = lambda request: {"status": "ok"}

    def client_class(self):
        recorder = self

        class RecordingClient:
            def __init__(self, *args, **kwargs):
                assert not args and not kwargs
                recorder.events.append(("client",))

            def save_results(self, **kwargs):
                recorder.events.append(("save", kwargs))
                return recorder.reply(kwargs)

        return RecordingClient

    def kinds(self) -> list[str]:
        return [event[0] for event in self.events]

    def lines(self) -> list[str]:
        return [event[1] for event in self.events if event[0] == "print"]

    def requests(self) -> list[dict]:
        return [event[1] for event in self.events if event[0] == "save"]


class StubProduct:
    """A product as the save flow sees it; `specs` is a new copy on each read."""

    def __init__(self, usd_path, specs: dict | None = None):
        self.usd_path = Path(usd_path)
        self._specs = dict(specs or {})
        self.spec_reads = 0

    @property
    def specs(self) -> dict:
        self.spec_reads += 1
        return dict(self._specs)


def write_save_request(products_dir: Path, **request) -> dict:
    """The gateway's save tool: one request written with the real writers."""
    from torvel_platform.core.product_stage import tag_baseline, write_domain_results

    name = request["product_name"]
    usda = Path(products_dir) / name / f"{name}.usda"
    try:
        write_domain_results(
            usda,
            request["domain"],
            request["kpis"],
            solver=request.get("solver", ""),
            provenance=request.get("provenance"),
            assumptions=request.get("assumptions"),
            extra_meta=request.get("extra_meta"),
            save_target=request.get("save_target", "prototype"),
            only_missing_targets=request.get("only_missing_targets", False),
            converged=request.get("converged", True),
        )
        if request.get("tag_baseline"):
            tag_baseline(usda, request["domain"], request["kpis"])
    except Exception as exc:  # the tool reports refusals in its reply
        return {"status": "error", "error": f"{type(exc).__name__}: {exc}"}
    return {"status": "ok"}


class McpGateway:
    """A real MCP server on 127.0.0.1 with a `save_results` tool."""

    def __init__(self, handler: Callable[[dict], Any]):
        self.handler = handler
        self.calls: list[dict] = []
        self._server = None
        self._thread = None
        self.url = ""

    def __enter__(self) -> "McpGateway":
        import uvicorn
        from mcp.server.mcpserver import MCPServer

        mcp = MCPServer("gateway-double", log_level="WARNING")
        gateway = self

        @mcp.tool()
        def save_results(
            product_name: str,
            domain: str,
            kpis: dict,
            solver: str = "",
            provenance: dict | None = None,
            assumptions: dict | None = None,
            extra_meta: dict | None = None,
            save_target: str = "prototype",
            tag_baseline: bool = False,
            converged: bool = True,
            gates: dict | None = None,
            only_missing_targets: bool = False,
        ) -> dict:
            request = dict(locals())
            gateway.calls.append(request)
            return gateway.handler(request)

        # The host's client calls the gateway's address only once /health
        # there names this account as the gateway's owner.
        @mcp.custom_route("/health", methods=["GET"])
        async def health(request):
            from starlette.responses import JSONResponse

            from torvel_platform.core import gateway_control

            owner = {"uid": os.getuid(), "user": getpass.getuser(), "home": str(gateway_control.TORVEL_HOME)}
            return JSONResponse({"status": "healthy", "owner": owner})

        app = mcp.streamable_http_app(streamable_http_path="/mcp/")
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{port}/mcp/"
        self._server = uvicorn.Server(uvicorn.Config(app, log_level="warning"))
        self._thread = threading.Thread(target=self._server.run, kwargs={"sockets": [sock]}, daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 20
        while not self._server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("MCP gateway double did not start")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc) -> None:
        self._server.should_exit = True
        self._thread.join(timeout=20)
