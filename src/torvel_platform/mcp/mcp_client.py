"""Client of the local gateway's MCP tools (host side).

Each tool call is one short MCP session over streamable HTTP with the gateway
at ``http://<address>:<port>/mcp/`` (the port of the gateway settings record,
the address where gateway control finds the gateway), with explicit
time-outs. Every request carries the account's gateway token
(``$TORVEL_HOME/gateway.token``, made when absent) as a bearer header; a
gateway that refuses it raises RuntimeError. Before a call to that default
address the client makes sure that the port is held by this account's
gateway (gateway control's owner check), so that another account or another
program that took the port never gets the token: a conflict raises
RuntimeError with the check's text and nothing is sent. Tool replies come
back as mappings; a tool that fails on the gateway side (an MCP error
result) comes back as its mapping ``{"status": "error", "error": <its
text>}``.
"""

from __future__ import annotations

import asyncio
import json
import socket
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

CONNECT_TIMEOUT_S = 10.0
READ_TIMEOUT_S = 300.0
# A run may last the gateway's run ceiling; the image pull and the records
# written around it get this much more.
SIMULATE_MARGIN_S = 600.0


class GatewayUnavailableError(ConnectionError):
    """The gateway did not answer at its address."""


def gateway_url() -> str:
    """The MCP address of the local gateway at the configured port, on the
    address where gateway control probes, checks and starts it (its
    ``_gateway_address``), so a run or a save goes to the gateway that was
    checked, never to another host."""
    from torvel_platform.core.gateway_config import gateway_config
    from torvel_platform.core.gateway_control import _gateway_address

    return f"http://{_gateway_address()}:{gateway_config().port}/mcp/"


def _leaf_errors(exc: BaseException) -> list[BaseException]:
    if isinstance(exc, BaseExceptionGroup):
        leaves: list[BaseException] = []
        for inner in exc.exceptions:
            leaves.extend(_leaf_errors(inner))
        return leaves
    return [exc]


def _token() -> str:
    """This account's gateway token, made when absent; RuntimeError naming the
    file when the file is unfit."""
    from torvel_platform.core.gateway_control import _gateway_token

    return _gateway_token()


def _token_path() -> str:
    from torvel_platform.core import gateway_control

    return str(Path(gateway_control.TORVEL_HOME) / "gateway.token")


def _text_of(result: Any) -> str:
    return "".join(getattr(block, "text", "") for block in result.content if getattr(block, "type", "") == "text")


class SolverMCPClient:
    """Calls the gateway's tools; one instance may make any number of calls."""

    def __init__(self, url: str | None = None, *, read_timeout: float = READ_TIMEOUT_S) -> None:
        # Only the gateway's own address is checked for its owner; a caller
        # that names an address has chosen its peer.
        self._checks_owner = not url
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
        if self._checks_owner:
            self._check_owner()
        token = _token()
        refused: list[int] = []
        wait = self.read_timeout if read_timeout is None else read_timeout
        try:
            return asyncio.run(self._call(name, arguments, wait, token, refused))
        except BaseException as exc:
            # The gateway answered 401: whatever the SDK made of it, the cause
            # is the token.
            if refused and isinstance(exc, Exception):
                raise RuntimeError(self._refusal()) from exc
            if not isinstance(exc, BaseExceptionGroup):
                raise
            group = exc
            leaves = _leaf_errors(group)
            timeouts = [e for e in leaves if _is_timeout(e)]
            if timeouts:
                raise TimeoutError(f"Gateway at {self.url} did not answer in time: {timeouts[0]!r}") from timeouts[0]
            transport = [e for e in leaves if _is_transport_error(e)]
            if transport:
                raise GatewayUnavailableError(self._unreachable(transport[0])) from transport[0]
            if len(leaves) == 1:
                raise leaves[0] from group
            raise

    def _check_owner(self) -> None:
        """RuntimeError when another account or another program holds the
        gateway port, or what listens there gives no whole answer on /health;
        nothing is sent to it. When nothing listens there, the
        call fails as unreachable, as it would on connecting."""
        from torvel_platform.core.gateway_control import _gateway_owner_conflict

        parts = urlsplit(self.url)
        conflict = _gateway_owner_conflict(parts.port)
        if conflict is None:
            return
        # The check also refuses a port that no socket of this account holds,
        # which is the case when nothing listens at all. Connecting tells the
        # two apart; no byte is sent.
        try:
            socket.create_connection((parts.hostname, parts.port), timeout=CONNECT_TIMEOUT_S).close()
        except OSError as exc:
            raise GatewayUnavailableError(self._unreachable(exc)) from exc
        raise RuntimeError(conflict)

    def _unreachable(self, exc: BaseException) -> str:
        return f"Gateway not reachable at {self.url}: {exc}. Start it with `torvel gateway start`."

    def _refusal(self) -> str:
        parts = urlsplit(self.url)
        port = parts.port if parts.port is not None else parts.netloc
        return (f"The gateway on port {port} refused this account's token ({_token_path()}): it is another "
                "account's gateway, or one started with another TORVEL_HOME. Stop it as its owner, or set "
                "TORVEL_GATEWAY_PORT to a free port.")

    async def _call(self, name: str, arguments: dict, read_timeout: float, token: str, refused: list[int]) -> dict:
        import httpx2
        from mcp import Client
        from mcp.client.streamable_http import streamable_http_client

        async def note_refusal(response: Any) -> None:
            if response.status_code == 401:
                refused.append(response.status_code)

        # The gateway is on this machine: no proxy of the environment ever
        # sees a request, and so the token.
        http = httpx2.AsyncClient(timeout=httpx2.Timeout(CONNECT_TIMEOUT_S, read=read_timeout),
                                  headers={"Authorization": f"Bearer {token}"}, trust_env=False,
                                  event_hooks={"response": [note_refusal]})
        async with http:
            transport = streamable_http_client(self.url, http_client=http)
            async with Client(transport, read_timeout_seconds=read_timeout) as client:
                result = await client.call_tool(name, arguments)
        text = _text_of(result)
        reply = _mapping_of(result, text)
        if result.is_error:
            # The gateway's tools send their error reply as the result's text.
            if reply is not None and reply.get("status") == "error":
                return reply
            return {"status": "error", "error": text or f"the gateway's {name} tool failed"}
        if reply is not None:
            return reply
        return {"status": "error", "error": f"unexpected reply from the gateway's {name} tool: {text[:200]}"}


def _mapping_of(result: Any, text: str) -> dict | None:
    """A tool result's mapping: its structured content when that is one with
    a status, else its text read as a JSON object."""
    structured = result.structured_content
    if isinstance(structured, dict) and "status" in structured:
        return structured
    try:
        reply = json.loads(text)
    except ValueError:
        return None
    return reply if isinstance(reply, dict) else None


def _is_timeout(exc: BaseException) -> bool:
    import httpx2

    return isinstance(exc, (httpx2.TimeoutException, TimeoutError))


def _is_transport_error(exc: BaseException) -> bool:
    import httpx2

    return isinstance(exc, (httpx2.TransportError, OSError))
