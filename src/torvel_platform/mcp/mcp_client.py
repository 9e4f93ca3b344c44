"""Client of the local gateway's MCP tools (host side).

Each tool call is one short MCP session over streamable HTTP with the gateway
at ``http://127.0.0.1:<port>/mcp/`` (the port of the gateway settings record),
with explicit time-outs. Tool replies come back as mappings; a tool that fails on the
gateway side comes back as ``{"status": "error", "error": <its text>}``.
"""

from __future__ import annotations

import asyncio
import json
from typing import Any

CONNECT_TIMEOUT_S = 10.0
READ_TIMEOUT_S = 300.0
# A run may last the gateway's run ceiling; the image pull and the records
# written around it get this much more.
SIMULATE_MARGIN_S = 600.0


class GatewayUnavailableError(ConnectionError):
    """The gateway did not answer at its address."""


def gateway_url() -> str:
    """The MCP address of the local gateway: the loopback address at the
    configured port, whatever address the gateway is bound to. It is the
    gateway that detection, the owner check and the start look at, so a run
    or a save never goes to a host that was not checked."""
    from torvel_platform.core.gateway_config import gateway_config

    return f"http://127.0.0.1:{gateway_config().port}/mcp/"


def _leaf_errors(exc: BaseException) -> list[BaseException]:
    if isinstance(exc, BaseExceptionGroup):
        leaves: list[BaseException] = []
        for inner in exc.exceptions:
            leaves.extend(_leaf_errors(inner))
        return leaves
    return [exc]


def _text_of(result: Any) -> str:
    return "".join(getattr(block, "text", "") for block in result.content if getattr(block, "type", "") == "text")


class SolverMCPClient:
    """Calls the gateway's tools; one instance may make any number of calls."""

    def __init__(self, url: str | None = None, *, read_timeout: float = READ_TIMEOUT_S) -> None:
        self.url = url or gateway_url()
        self.read_timeout = read_timeout

    def simulate(self, **kwargs: Any) -> dict:
        """One solver run through the gateway's ``simulate`` tool (domain,
        product_name, solver, nprocs, case_yaml, attribution, geometry);
        returns the run's result mapping, or an error reply. Waits as long as
        the gateway lets a run last (``max_run_seconds``) plus a margin."""
        from torvel_platform.core.gateway_config import gateway_config

        wait = float(gateway_config().max_run_seconds) + SIMULATE_MARGIN_S
        return self.call_tool("simulate", kwargs, read_timeout=wait)

    def save_results(self, **kwargs: Any) -> dict:
        """One domain's results, or its design-intent targets, to the gateway's
        ``save_results`` tool; returns the tool's reply mapping."""
        return self.call_tool("save_results", kwargs)

    def call_tool(self, name: str, arguments: dict, *, read_timeout: float | None = None) -> dict:
        try:
            return asyncio.run(self._call(name, arguments, self.read_timeout if read_timeout is None else read_timeout))
        except BaseExceptionGroup as group:
            leaves = _leaf_errors(group)
            timeouts = [e for e in leaves if _is_timeout(e)]
            if timeouts:
                raise TimeoutError(f"Gateway at {self.url} did not answer in time: {timeouts[0]!r}") from timeouts[0]
            transport = [e for e in leaves if _is_transport_error(e)]
            if transport:
                raise GatewayUnavailableError(
                    f"Gateway not reachable at {self.url}: {transport[0]}. Start it with `torvel gateway start`."
                ) from transport[0]
            if len(leaves) == 1:
                raise leaves[0] from group
            raise

    async def _call(self, name: str, arguments: dict, read_timeout: float) -> dict:
        import httpx2
        from mcp import Client
        from mcp.client.streamable_http import streamable_http_client

        http = httpx2.AsyncClient(timeout=httpx2.Timeout(CONNECT_TIMEOUT_S, read=read_timeout))
        async with http:
            transport = streamable_http_client(self.url, http_client=http)
            async with Client(transport, read_timeout_seconds=read_timeout) as client:
                result = await client.call_tool(name, arguments)
        text = _text_of(result)
        if result.is_error:
            return {"status": "error", "error": text or f"the gateway's {name} tool failed"}
        structured = result.structured_content
        if isinstance(structured, dict) and "status" in structured:
            return structured
        try:
            reply = json.loads(text)
        except ValueError:
            reply = None
        if isinstance(reply, dict):
            return reply
        return {"status": "error", "error": f"unexpected reply from the gateway's {name} tool: {text[:200]}"}


def _is_timeout(exc: BaseException) -> bool:
    import httpx2

    return isinstance(exc, (httpx2.TimeoutException, TimeoutError))


def _is_transport_error(exc: BaseException) -> bool:
    import httpx2

    return isinstance(exc, (httpx2.TransportError, OSError))
