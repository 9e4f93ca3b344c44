"""HTTP of the host: downloads over the standard library, and the checked
transport of every connection that may carry the owner's requests to a peer
on this machine.

A loopback port, or one of this machine's own addresses, is open to every
local account: whoever holds the port gets what is sent there. So the
gateway's client and the gateway's hop to a solver service (its contract
read, its runs) connect through one transport of their own, an httpx2
transport over an httpcore2 connection pool whose network backend shows,
before the first byte of each new connection, whose socket the connection
ends at (gateway control's ``_connection_owner_conflict``: the kernel names
the account of the server's socket of this very connection). A connection
that ends at a socket of an account its check does not allow is closed
unused and the request raises that check's refusal. The check is looked up
at each connection as ``gateway_control._connection_owner_conflict``.
"""

from __future__ import annotations

import contextvars
import urllib.request
from collections.abc import AsyncIterator, Callable, Iterator
from typing import Any

import httpcore2
import httpx2

USER_AGENT = "torvel"

# Seconds a new connection's far end is looked for when the request names no
# connect time-out.
CONNECT_WAIT_S = 10.0


def urlopen(url: str, timeout: float = 10):
    """Open ``url`` for reading; the response is a context manager whose
    ``read()`` gives the body as bytes.

    Only http and https addresses are opened. An HTTP error status raises
    ``urllib.error.HTTPError``; no connection or a time-out raises the
    ``URLError``/``OSError`` of the standard library; any other address raises
    ``ValueError``.
    """
    if not isinstance(url, str):
        raise TypeError(f"Argument 'url' has incorrect type (expected str, got {type(url).__name__})")
    scheme = url.split(":", 1)[0].lower() if ":" in url else ""
    if scheme not in ("http", "https"):
        raise ValueError(f"unsupported address {url!r}: only http and https are fetched")
    request = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
    return urllib.request.urlopen(request, timeout=timeout)


class PeerRefused(RuntimeError):
    """A new connection ended at a socket of an account that its check does
    not allow; it was closed before its first byte. Its text is the refusal."""


# ---------------------------------------------------------------- the checks

class OwnGatewayCheck:
    """The far end of a connection to the gateway on ``port`` is a socket of
    this account."""

    whose = "this account's"

    def __init__(self, port: int) -> None:
        self.port = port

    def __call__(self, sock: Any, origin: str, wait: float) -> str | None:
        from torvel_platform.core import gateway_control

        return gateway_control._connection_owner_conflict(sock, self.port, wait=wait)


class SolverServiceCheck:
    """The far end of a connection to a solver service on this machine is a
    socket of this account or root; another machine's service is not judged.
    The refusal names the service by its origin (``http://host:port``)."""

    whose = "this account's or root's"

    def __call__(self, sock: Any, origin: str, wait: float) -> str | None:
        from torvel_platform.core import gateway_control

        port = sock.getpeername()[1]
        return gateway_control._connection_owner_conflict(sock, port, wait=wait, allow_root=True, service=origin)


Check = Callable[[Any, str, float], "str | None"]

# The origin of the request whose connection is being made, for the refusal.
_ORIGIN: contextvars.ContextVar[str] = contextvars.ContextVar("torvel_checked_origin", default="")


def _origin_of(url: httpx2.URL) -> str:
    return f"{url.scheme}://{url.netloc.decode('ascii')}"


def _unshown(check: Any, exc: BaseException) -> Exception | None:
    """httpcore2's error for a check that could not tell whose the far end
    is: not taken in time, closed by it first (as a dropped connection), or
    not shown at all; None for an error that is no such failure."""
    if isinstance(exc, TimeoutError):
        return httpcore2.ConnectTimeout(str(exc))
    if isinstance(exc, ConnectionError):
        return httpcore2.ReadError(str(exc))
    if isinstance(exc, OSError):
        return httpcore2.ConnectError(f"the connection's far end could not be shown to be {check.whose} ({exc})")
    return None


class _Backend(httpcore2.NetworkBackend):
    """httpcore2's blocking backend, with each new TCP connection checked
    before it is handed on."""

    def __init__(self, check: Check, refusal: type[Exception]) -> None:
        self._inner = httpcore2.SyncBackend()
        self._check = check
        self._refusal = refusal

    def connect_tcp(self, host: str, port: int, timeout: float | None = None, local_address: str | None = None,
                    socket_options: Any = None) -> Any:
        stream = self._inner.connect_tcp(host, port, timeout=timeout, local_address=local_address,
                                         socket_options=socket_options)
        wait = CONNECT_WAIT_S if timeout is None else timeout
        try:
            conflict = self._check(stream.get_extra_info("socket"), _ORIGIN.get(), wait)
        except BaseException as exc:
            stream.close()
            failure = _unshown(self._check, exc)
            if failure is None:
                raise
            raise failure from exc
        if conflict is not None:
            stream.close()
            raise self._refusal(conflict)
        return stream

    def connect_unix_socket(self, path: str, timeout: float | None = None, socket_options: Any = None) -> Any:
        raise httpcore2.ConnectError("only TCP connections are checked, and so made")

    def sleep(self, seconds: float) -> None:
        self._inner.sleep(seconds)


class _AsyncBackend(httpcore2.AsyncNetworkBackend):
    """httpcore2's anyio backend, with each new TCP connection checked before
    it is handed on. The kernel answers at once; only a connection that the
    server has not taken yet is asked about again, up to the connect
    time-out, which a cancelled call does not wait out."""

    def __init__(self, check: Check, refusal: type[Exception]) -> None:
        self._inner = httpcore2.AnyIOBackend()
        self._check = check
        self._refusal = refusal

    async def connect_tcp(self, host: str, port: int, timeout: float | None = None,
                          local_address: str | None = None, socket_options: Any = None) -> Any:
        import anyio

        stream = await self._inner.connect_tcp(host, port, timeout=timeout, local_address=local_address,
                                               socket_options=socket_options)
        wait = CONNECT_WAIT_S if timeout is None else timeout
        origin = _ORIGIN.get()
        try:
            sock = stream.get_extra_info("socket")
            conflict = await anyio.to_thread.run_sync(lambda: self._check(sock, origin, wait),
                                                      abandon_on_cancel=True)
        except BaseException as exc:
            await stream.aclose()
            failure = _unshown(self._check, exc)
            if failure is None:
                raise
            raise failure from exc
        if conflict is not None:
            await stream.aclose()
            raise self._refusal(conflict)
        return stream

    async def connect_unix_socket(self, path: str, timeout: float | None = None, socket_options: Any = None) -> Any:
        raise httpcore2.ConnectError("only TCP connections are checked, and so made")

    async def sleep(self, seconds: float) -> None:
        await self._inner.sleep(seconds)


# ---------------------------------------------------------------- the transports

# httpcore2's errors as httpx2's, the more specific first.
_ERRORS = (
    (httpcore2.ConnectTimeout, httpx2.ConnectTimeout),
    (httpcore2.ReadTimeout, httpx2.ReadTimeout),
    (httpcore2.WriteTimeout, httpx2.WriteTimeout),
    (httpcore2.PoolTimeout, httpx2.PoolTimeout),
    (httpcore2.TimeoutException, httpx2.TimeoutException),
    (httpcore2.ConnectError, httpx2.ConnectError),
    (httpcore2.ReadError, httpx2.ReadError),
    (httpcore2.WriteError, httpx2.WriteError),
    (httpcore2.NetworkError, httpx2.NetworkError),
    (httpcore2.ProxyError, httpx2.ProxyError),
    (httpcore2.UnsupportedProtocol, httpx2.UnsupportedProtocol),
    (httpcore2.LocalProtocolError, httpx2.LocalProtocolError),
    (httpcore2.RemoteProtocolError, httpx2.RemoteProtocolError),
    (httpcore2.ProtocolError, httpx2.ProtocolError),
)


def _as_httpx(exc: Exception) -> Exception | None:
    for core, mapped in _ERRORS:
        if isinstance(exc, core):
            return mapped(str(exc))
    return None


def _core_request(request: httpx2.Request) -> httpcore2.Request:
    return httpcore2.Request(
        method=request.method,
        url=httpcore2.URL(scheme=request.url.raw_scheme, host=request.url.raw_host, port=request.url.port,
                          target=request.url.raw_path),
        headers=request.headers.raw, content=request.stream, extensions=request.extensions)


def _pool_options(limits: httpx2.Limits) -> dict:
    return {"ssl_context": httpx2.create_ssl_context(), "max_connections": limits.max_connections,
            "max_keepalive_connections": limits.max_keepalive_connections,
            "keepalive_expiry": limits.keepalive_expiry}


class _Body(httpx2.SyncByteStream):
    def __init__(self, stream: Any) -> None:
        self._stream = stream

    def __iter__(self) -> Iterator[bytes]:
        try:
            yield from self._stream
        except Exception as exc:
            mapped = _as_httpx(exc)
            if mapped is None:
                raise
            raise mapped from exc

    def close(self) -> None:
        if hasattr(self._stream, "close"):
            self._stream.close()


class _AsyncBody(httpx2.AsyncByteStream):
    def __init__(self, stream: Any) -> None:
        self._stream = stream

    async def __aiter__(self) -> AsyncIterator[bytes]:
        try:
            async for part in self._stream:
                yield part
        except Exception as exc:
            mapped = _as_httpx(exc)
            if mapped is None:
                raise
            raise mapped from exc

    async def aclose(self) -> None:
        if hasattr(self._stream, "aclose"):
            await self._stream.aclose()


class CheckedTransport(httpx2.BaseTransport):
    """A blocking httpx2 transport whose every new connection is judged by
    ``check(sock, origin, wait)`` before its first byte (None: it may be
    used; a text: it is closed and the request raises ``refusal(text)``).
    No proxy: each connection goes straight to the request's address."""

    def __init__(self, check: Check, *, refusal: type[Exception] = PeerRefused,
                 limits: httpx2.Limits | None = None) -> None:
        self.check = check
        self._pool = httpcore2.ConnectionPool(network_backend=_Backend(check, refusal),
                                              **_pool_options(limits or httpx2.Limits()))

    def handle_request(self, request: httpx2.Request) -> httpx2.Response:
        origin = _ORIGIN.set(_origin_of(request.url))
        try:
            response = self._pool.handle_request(_core_request(request))
        except Exception as exc:
            mapped = _as_httpx(exc)
            if mapped is None:
                raise
            raise mapped from exc
        finally:
            _ORIGIN.reset(origin)
        return httpx2.Response(status_code=response.status, headers=response.headers,
                               stream=_Body(response.stream), extensions=response.extensions)

    def close(self) -> None:
        self._pool.close()


class AsyncCheckedTransport(httpx2.AsyncBaseTransport):
    """CheckedTransport's asynchronous twin (on anyio)."""

    def __init__(self, check: Check, *, refusal: type[Exception] = PeerRefused,
                 limits: httpx2.Limits | None = None) -> None:
        self.check = check
        self._pool = httpcore2.AsyncConnectionPool(network_backend=_AsyncBackend(check, refusal),
                                                   **_pool_options(limits or httpx2.Limits()))

    async def handle_async_request(self, request: httpx2.Request) -> httpx2.Response:
        origin = _ORIGIN.set(_origin_of(request.url))
        try:
            response = await self._pool.handle_async_request(_core_request(request))
        except Exception as exc:
            mapped = _as_httpx(exc)
            if mapped is None:
                raise
            raise mapped from exc
        finally:
            _ORIGIN.reset(origin)
        return httpx2.Response(status_code=response.status, headers=response.headers,
                               stream=_AsyncBody(response.stream), extensions=response.extensions)

    async def aclose(self) -> None:
        await self._pool.aclose()


# ---------------------------------------------------------------- solver services

def service_client(**options: Any) -> httpx2.Client:
    """An httpx2 client for solver services: every new connection to one on
    this machine is shown to end at a socket of this account or root
    (PeerRefused otherwise, with nothing sent), no proxy of the environment
    in between, no redirect followed. ``options`` go to httpx2.Client."""
    return httpx2.Client(transport=CheckedTransport(SolverServiceCheck()), trust_env=False, follow_redirects=False,
                         **options)


def service_get(url: str, *, timeout: float) -> httpx2.Response:
    """``GET url`` of a solver service, read whole, through service_client."""
    with service_client(timeout=timeout) as client:
        return client.get(url)
