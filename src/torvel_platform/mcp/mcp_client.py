"""Client of the local gateway's MCP tools (host side).

Each tool call is one short MCP session over streamable HTTP with the gateway
at ``http://<address>:<port>/mcp/`` (the port of the gateway settings record,
the address where gateway control finds the gateway), with explicit
time-outs. Every request carries the account's gateway token
(``$TORVEL_HOME/gateway.token``, made when absent) as a bearer header; a
gateway that refuses it raises RuntimeError (when that gateway's ``/health``
names this account and this ``TORVEL_HOME``, saying that it was started with
an earlier token and must be restarted). Before a call to that default
address the client makes sure that the port is held by this account's
gateway (gateway control's owner check), so that another account or another
program that took the port never gets the token: a conflict raises
RuntimeError with the check's text and nothing is sent. The account's own
gateway that is slow to answer (another account's storm of connections, a
pause) is waited for, up to OWNER_WAIT_S or the call's own time-out if that
is shorter, and the call goes on as soon as it answers. Within the same time
a session to it whose connection is dropped, or not taken in time, before
the tool's request is sent (as under another account's storm of connections,
where the system may drop or reset a connection it has only just made) is
begun again: nothing has run yet. A tool's request once sent is never sent
twice.

The port may change hands at any moment of a call (the gateway stops or
restarts, and another account binds the port at once). So on Linux each
connection to the default address is shown, before its first byte, to end
at a socket of this account: the kernel's socket diagnostics name the
account of the server's socket of this very connection. A connection that
ends at another account's socket raises RuntimeError naming that account
and the port, and nothing is sent on it. Where the diagnostics are not
available, the owner check runs again before every session, also one begun
again after a drop.

Tool replies come back as mappings; a tool that fails on the gateway side
(an MCP error result) comes back as its mapping ``{"status": "error",
"error": <its text>}``. Once the tool's answer has come, a failure of what
the session does after it (the SDK's listing of the tools, the session's
close) no longer fails the call: the run has been done, and the answer is
returned.

A call that fails raises the client's own errors, naming the gateway's
address, with the error it stands for as the cause (the MCP library's, or the
HTTP or socket error below it; never a group of them): ``TimeoutError`` when no
answer came in time, ``GatewayUnavailableError`` when the gateway cannot be
reached or went away during the call (its port no longer takes connections,
or it closed the connection), ``RuntimeError`` when what answers there does
not speak MCP as the gateway does.
"""

from __future__ import annotations

import asyncio
import json
import os
import socket
import time
from pathlib import Path
from typing import Any
from urllib.parse import SplitResult, urlsplit

CONNECT_TIMEOUT_S = 10.0
READ_TIMEOUT_S = 300.0
# A run may last the gateway's run ceiling; the image pull and the records
# written around it get this much more.
SIMULATE_MARGIN_S = 600.0
# The gateway's /health answer is a few hundred bytes; read after a refused
# token, it must come whole within this time.
HEALTH_TIMEOUT_S = 3.0
HEALTH_MAX_BYTES = 64 * 1024
# Seconds the owner check waits, at most, for the account's own gateway to
# answer on /health; within them from the call's start, a session dropped
# before its tool's request is begun again, SETUP_RETRY_S after it failed.
OWNER_WAIT_S = 30.0
SETUP_RETRY_S = 0.25


class GatewayUnavailableError(ConnectionError):
    """The gateway did not answer at its address."""


class _OtherAccountsEnd(RuntimeError):
    """A connection to the gateway's address ended at another account's
    socket; nothing was sent on it. Its text is the refusal."""


# Whether the kernel's socket diagnostics show whose socket a connection
# ends at (gateway control's _connection_owner_conflict): None until the
# first call asks, then True or False for the rest of the process.
_FAR_END_CHECK: bool | None = None


def _far_end_check() -> bool:
    """Whether each connection to the gateway can be checked before its
    first byte (Linux, with the kernel's socket diagnostics)."""
    global _FAR_END_CHECK
    if _FAR_END_CHECK is None:
        from torvel_platform.core.gateway_control import _open_peer_lookup

        try:
            _open_peer_lookup()
        except OSError:
            _FAR_END_CHECK = False
        else:
            _FAR_END_CHECK = True
    return _FAR_END_CHECK


def _own_gateway_transport(gateway_port: int) -> Any:
    """The host's checked httpx2 transport for the gateway on
    ``gateway_port`` (the port that a refusal names): each new connection
    is shown, before anything is written on it, to end at a socket of this
    account, the server's socket of this very connection, so that a
    listener swapped in meanwhile cannot pass. A connection that ends at
    another account's is closed unused and raises _OtherAccountsEnd; one
    whose far end is not shown within the connect time-out raises httpx2's
    ConnectTimeout, one that the far end closes first its ReadError, as a
    dropped connection does."""
    from torvel_platform import net

    return net.AsyncCheckedTransport(net.OwnGatewayCheck(gateway_port), refusal=_OtherAccountsEnd)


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
        wait = self.read_timeout if read_timeout is None else read_timeout
        began = time.monotonic()
        # Each connection is checked where the system can show whose socket
        # it ends at; elsewhere every session is preceded by the owner check.
        checks_ends = self._checks_owner and _far_end_check()
        if self._checks_owner:
            self._check_owner(min(OWNER_WAIT_S, wait))
        token = _token()
        first = True
        while True:
            if self._checks_owner and not checks_ends and not first:
                # What is left of the wait, but never less than one
                # request's usual time (the call's own, where shorter).
                left = min(OWNER_WAIT_S, wait) - (time.monotonic() - began)
                self._check_owner(max(min(HEALTH_TIMEOUT_S, wait), left))
            first = False
            refused: list[int] = []
            sent: list[bool] = []
            answered: list[Any] = []
            try:
                result = asyncio.run(self._call(name, arguments, wait, token, refused, sent, answered, checks_ends))
                return _reply_of(name, result)
            except BaseException as exc:
                if not isinstance(exc, Exception):
                    raise
                other = _other_accounts_end(exc)
                # The tool's answer has come: the run is done, whatever
                # failed after it (the SDK's listing of the tools, the
                # session's close).
                if answered and (self._own_error(exc) is not None or other is not None):
                    return _reply_of(name, answered[0])
                if other is not None:
                    raise RuntimeError(str(other)) from None
                # The account's own gateway, checked above, dropped the
                # session before the tool's request went out: begin again.
                if (self._checks_owner and not refused and not sent and _dropped_in_set_up(exc)
                        and time.monotonic() - began < min(OWNER_WAIT_S, wait)):
                    time.sleep(SETUP_RETRY_S)
                    continue
                # The gateway answered 401: whatever the SDK made of it, the
                # cause is the token. The SDK's own error is chained, not its
                # group.
                if refused:
                    raise RuntimeError(self._refusal()) from _leaf_errors(exc)[0]
                own = self._own_error(exc)
                if own is None:
                    if isinstance(exc, BaseExceptionGroup):
                        leaves = _leaf_errors(exc)
                        if len(leaves) == 1:
                            raise leaves[0] from exc
                    raise
                error, cause = own
                raise error from cause

    def _own_error(self, exc: Exception) -> tuple[Exception, BaseException] | None:
        """The client's error for a failed call, and the library's error it
        stands for; None for an error that is not the call's (a fault of the
        client itself), which passes unchanged."""
        from mcp import MCPError
        from mcp.types import CONNECTION_CLOSED

        leaves = _leaf_errors(exc)
        timeouts = [e for e in leaves if _is_timeout(e)]
        if timeouts:
            return TimeoutError(f"Gateway at {self.url} did not answer in time: {timeouts[0]!r}"), timeouts[0]
        transport = [e for e in leaves if _is_transport_error(e)]
        if transport:
            if _is_dropped_connection(transport[0]):
                return GatewayUnavailableError(self._dropped(transport[0])), transport[0]
            return GatewayUnavailableError(self._unreachable(transport[0])), transport[0]
        answers = [e for e in leaves if isinstance(e, MCPError)]
        if not answers:
            return None
        answer = answers[0]
        if answer.code == CONNECTION_CLOSED:
            return GatewayUnavailableError(self._dropped(answer)), answer
        # A gateway that ends answers what it still has open with an error and
        # takes no more connections; something else that answers this way is
        # no MCP server of the gateway's kind.
        gone = self._refuses_connections()
        if gone is not None:
            return GatewayUnavailableError(
                f"The gateway at {self.url} went away during the call ({answer}): its port no longer takes "
                f"connections ({gone}). Start it with `torvel gateway start`."), answer
        return RuntimeError(f"What answers at {self.url} does not speak MCP as the gateway does: {answer} "
                            f"(MCP error {answer.code})"), answer

    def _refuses_connections(self) -> OSError | None:
        """The error of connecting to the gateway's address now, or None when
        something takes the connection (closed at once, nothing sent)."""
        parts = urlsplit(self.url)
        try:
            socket.create_connection((parts.hostname, _port_of(parts)), timeout=CONNECT_TIMEOUT_S).close()
        except OSError as exc:
            return exc
        return None

    def _check_owner(self, wait: float) -> None:
        """RuntimeError when another account or another program holds the
        gateway port, or what listens there gives no whole answer on /health
        (the account's own gateway: within ``wait`` seconds); nothing is sent
        to it. When nothing listens there, the call fails as unreachable, as
        it would on connecting."""
        from torvel_platform.core.gateway_control import _gateway_owner_conflict

        conflict = _gateway_owner_conflict(_port_of(urlsplit(self.url)), wait=wait)
        if conflict is None:
            return
        # The check also refuses a port that no socket of this account holds,
        # which is the case when nothing listens at all. Connecting tells the
        # two apart; no byte is sent. A connection that is not taken in time
        # (a full queue) is no sign that nothing listens.
        refused = self._refuses_connections()
        if refused is not None and not isinstance(refused, TimeoutError):
            raise GatewayUnavailableError(self._unreachable(refused)) from refused
        raise RuntimeError(conflict)

    def _unreachable(self, exc: BaseException) -> str:
        return f"Gateway not reachable at {self.url}: {exc}. Start it with `torvel gateway start`."

    def _dropped(self, exc: BaseException) -> str:
        return (f"The gateway at {self.url} closed the connection during the call ({exc}). "
                "Start it with `torvel gateway start` if it is not running.")

    def _refusal(self) -> str:
        port = _port_of(urlsplit(self.url))
        if self._is_own_gateway():
            return (f"The gateway on port {port} refused this account's token ({_token_path()}): it was started "
                    "with an earlier token, and a running gateway keeps its token until it is restarted. Stop it "
                    "with stop_gateway() and start it again (start_gateway(), or ensure_gateway() as a run does).")
        return (f"The gateway on port {port} refused this account's token ({_token_path()}): it is another "
                "account's gateway, or one started with another TORVEL_HOME. Stop it as its owner, or set "
                "TORVEL_GATEWAY_PORT to a free port.")

    def _is_own_gateway(self) -> bool:
        """Whether /health at the address just called names this account and
        this TORVEL_HOME as the gateway's owner; False when it cannot tell."""
        from torvel_platform.core import gateway_control

        try:
            health = asyncio.run(asyncio.wait_for(self._health(), HEALTH_TIMEOUT_S))
        except Exception:
            return False
        owner = health.get("owner") if isinstance(health, dict) else None
        if not isinstance(owner, dict):
            return False
        if hasattr(os, "getuid") and owner.get("uid") != os.getuid():
            return False
        return owner.get("home") == str(gateway_control.TORVEL_HOME)

    async def _health(self) -> Any:
        """The JSON body of a 200 answer on /health at the client's address,
        read straight (no proxy) and no larger than HEALTH_MAX_BYTES; None
        otherwise. No token is sent; at the default address, nothing at all
        to another account."""
        import httpx2

        parts = urlsplit(self.url)
        url = parts._replace(path="/health", query="", fragment="").geturl()
        checked = {"transport": _own_gateway_transport(_port_of(parts))} if self._checks_owner and _far_end_check() \
            else {}
        async with httpx2.AsyncClient(timeout=HEALTH_TIMEOUT_S, trust_env=False, **checked) as http:
            async with http.stream("GET", url, headers={"Accept-Encoding": "identity"}) as response:
                if response.status_code != 200:
                    return None
                body = b""
                async for chunk in response.aiter_raw():
                    body += chunk
                    if len(body) > HEALTH_MAX_BYTES:
                        return None
        return json.loads(body)

    async def _call(self, name: str, arguments: dict, read_timeout: float, token: str, refused: list[int],
                    sent: list[bool], answered: list[Any], checks_ends: bool) -> Any:
        """One session: the tool's result. Its result is also kept in
        ``answered`` as soon as it has come, before the session ends."""
        import httpx2
        from mcp import Client
        from mcp.client.streamable_http import streamable_http_client
        from mcp.types import CallToolRequest, CallToolRequestParams, CallToolResult

        async def note_refusal(response: Any) -> None:
            if response.status_code == 401:
                refused.append(response.status_code)

        async def note_tool_request(request: Any) -> None:
            if _calls_a_tool(request):
                sent.append(True)

        # The gateway is on this machine: no proxy of the environment ever
        # sees a request, and so the token.
        checked = {"transport": _own_gateway_transport(_port_of(urlsplit(self.url)))} if checks_ends else {}
        http = httpx2.AsyncClient(timeout=httpx2.Timeout(CONNECT_TIMEOUT_S, read=read_timeout),
                                  headers={"Authorization": f"Bearer {token}"}, trust_env=False,
                                  event_hooks={"request": [note_tool_request], "response": [note_refusal]},
                                  **checked)
        async with http:
            transport = streamable_http_client(self.url, http_client=http)
            async with Client(transport, read_timeout_seconds=read_timeout) as client:
                # The tool's call, then the SDK's check of its result against
                # the tool's listing, as its call_tool makes them, with the
                # result kept in between.
                session = client.session
                request = CallToolRequest(params=CallToolRequestParams(name=name, arguments=arguments))
                result = await session.send_request(request, CallToolResult)
                answered.append(result)
                if not result.is_error:
                    await session.validate_tool_result(name, result)
                return result


def _reply_of(name: str, result: Any) -> dict:
    """The reply mapping of a tool's result."""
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


def _other_accounts_end(exc: BaseException) -> _OtherAccountsEnd | None:
    """The refusal of a connection that ended at another account's socket,
    among the errors of a failed call."""
    for leaf in _leaf_errors(exc):
        seen: set[int] = set()
        error: BaseException | None = leaf
        # httpx2 or the SDK may have wrapped it.
        while error is not None and id(error) not in seen:
            if isinstance(error, _OtherAccountsEnd):
                return error
            seen.add(id(error))
            error = error.__cause__ or error.__context__
    return None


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


def _calls_a_tool(request: Any) -> bool:
    """Whether an HTTP request of the session carries a tool's call (or may:
    a body that cannot be read counts as one)."""
    try:
        message = json.loads(request.content)
    except Exception:
        return True
    return not isinstance(message, dict) or message.get("method") not in SET_UP_METHODS


# What an MCP session sends before its tool's call, and after it.
SET_UP_METHODS = frozenset({"server/discover", "initialize", "notifications/initialized", None})


def _dropped_in_set_up(exc: BaseException) -> bool:
    """A failure of a session's connection that something had taken (dropped,
    reset) or that was not taken in time, with no answer of the gateway's."""
    import httpx2
    from mcp import MCPError

    leaves = _leaf_errors(exc)
    if any(isinstance(leaf, MCPError) for leaf in leaves):
        return False
    return any(_is_dropped_connection(leaf) or isinstance(leaf, httpx2.ConnectTimeout) for leaf in leaves)


def _port_of(parts: SplitResult) -> int:
    """The port of an address; without one, its scheme's default port."""
    port = parts.port
    if port is not None:
        return port
    return 443 if parts.scheme.lower() == "https" else 80


def _is_timeout(exc: BaseException) -> bool:
    import httpx2
    from mcp import MCPError
    from mcp.types import REQUEST_TIMEOUT

    # The SDK's own wait for an answer ends in an MCP error of its own code.
    return isinstance(exc, (httpx2.TimeoutException, TimeoutError)) or (
        isinstance(exc, MCPError) and exc.code == REQUEST_TIMEOUT)


def _is_transport_error(exc: BaseException) -> bool:
    import httpx2

    return isinstance(exc, (httpx2.TransportError, OSError))


def _is_dropped_connection(exc: BaseException) -> bool:
    """A connection that was made and then ended by the other side."""
    import httpx2

    return isinstance(exc, (httpx2.RemoteProtocolError, httpx2.ReadError, httpx2.WriteError))
