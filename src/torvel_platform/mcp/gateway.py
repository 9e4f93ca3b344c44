"""The local gateway process (host side).

Started as ``python -m torvel_platform.mcp.gateway --port P --host H``. It
serves MCP over streamable HTTP at "/mcp/" through the transport wrapper and
answers ``GET /health`` with its version and owner. Its two tools:

- ``simulate``: one solver run, in the solver's container image (through the
  container client's ``run``) or at the solver's HTTP endpoint; the reply is the
  solver's result with ``solver`` and ``provenance``, and the run is recorded in
  its own ``result.usda``;
- ``save_results``: one domain's results written into a product.

A tool never raises to its caller: every failure comes back as a tool result
marked as an error (``isError``) whose text is the mapping
``{"status": "error", "error": <text>}`` as JSON. Names that arrive in a
request (the product name, the file names of payloads) must be bare names: they
never reach outside their folder.

The gateway acts for the account that runs it, and serves only that account's
clients: every request but ``GET /health`` must carry the account's token
(``$TORVEL_HOME/gateway.token``) as ``Authorization: Bearer <token>``; anything
else gets 401 before a tool's arguments are read. ``/health`` needs no token but
answers only Host headers that name the loopback address or that the MCP path
accepts (421 for any other), so a page of another site cannot read it.

A refused caller costs the gateway almost nothing. On Linux a connection from
another account of this machine (the kernel's socket tables name the owner of
its other end) gets the fixed 401 at once and is closed before anything of it
is read. A connection gets 10 s to send a whole request head, from connecting
or from its previous answer. The soft limit of open files is raised to the
hard one at start. Lines about refused and dropped connections, and about
connections that could not be accepted, are written at most once a minute for
each kind and peer address, with the count of the others, and within a budget
a minute over all peers.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import binascii
import getpass
import hmac
import importlib.metadata
import json
import logging
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable

from uvicorn.protocols.http.h11_impl import H11Protocol

from torvel_platform.core.gateway_config import gateway_config
from torvel_platform.mcp._serving import MCP_SERVING_MAJOR, MCPServer, allowed_hosts_from_env, serve_http

logger = logging.getLogger("torvel.gateway")

MCP_PATH = "/mcp/"
HEALTH_PATH = "/health"
# Seconds that open MCP streams get to close after a terminate signal.
SHUTDOWN_GRACE_S = 3
# A run's file inputs arrive whole, in base64, inside one request; the SDK's
# default limit (4 MiB) would refuse any mesh of a few MB.
MAX_REQUEST_BODY_BYTES = 512 * 1024 * 1024
CONTAINER_PREFIX = "torvel-solver-"
CASE_FILE = "case.yaml"
RESULT_FILE = "result.json"
DEFAULT_ENTRYPOINT = ["python", "/solver/run.py", "/case"]
ENDPOINT_CONNECT_TIMEOUT_S = 10.0
CONTAINER_STOP_TIMEOUT_S = 10
# At shutdown the stop must fit in the starter's grace of 10 s.
SHUTDOWN_STOP_TIMEOUT_S = 5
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
# request to arrive (and be dropped), at most.
REFUSAL_LINGER_S = 1.0
# Lines about refused and dropped connections: one a minute for each kind and
# peer address, and no more than CONNECTION_LOG_BUDGET a minute over all of
# them (a few hundred bytes each). Peers beyond CONNECTION_LOG_MAX_PEERS in one
# minute are only counted.
CONNECTION_LOG_WINDOW_S = 60.0
CONNECTION_LOG_BUDGET = 60
CONNECTION_LOG_MAX_PEERS = 4096
_SEPARATORS = {"/", "\\", os.sep} | ({os.altsep} if os.altsep else set())


class RunError(Exception):
    """A failure of a tool, reported in its reply."""


def _error(text: str) -> dict:
    return {"status": "error", "error": text}


def tool_result(reply: dict) -> Any:
    """A tool's reply as its caller receives it: an error reply becomes a
    result marked as an error, with the same mapping as its JSON text (and as
    structured content); any other reply is returned as it is."""
    if not (isinstance(reply, dict) and reply.get("status") == "error"):
        return reply
    from mcp.types import CallToolResult

    text = json.dumps(reply, ensure_ascii=False, default=str)
    # Wire names, which both majors of the SDK accept.
    return CallToolResult.model_validate(
        {"content": [{"type": "text", "text": text}], "isError": True, "structuredContent": reply})


# ---------------------------------------------------------------- names


def _bare_name(value: Any, what: str) -> str:
    """``value`` when it names one entry inside a folder, else RunError."""
    if not isinstance(value, str) or value in ("", ".", "..") or "\0" in value \
            or any(sep in value for sep in _SEPARATORS):
        raise RunError(f"Invalid {what} {value!r}: it must be a bare name, without path separators")
    return value


def _product_file(product_name: str) -> Path:
    name = _bare_name(product_name, "product name")
    return Path(gateway_config().products_dir) / name / f"{name}.usda"


def _payload_files(geometry: Any) -> list[tuple[str, bytes]]:
    """The run's file payloads as (file name, bytes), checked before use."""
    if geometry is None:
        return []
    if not isinstance(geometry, dict):
        raise RunError("geometry must be a mapping of input key to {filename, content_b64}")
    files: list[tuple[str, bytes]] = []
    taken = {CASE_FILE, RESULT_FILE}
    for key, payload in geometry.items():
        if not isinstance(payload, dict):
            raise RunError(f"File input {key!r}: expected a mapping with filename and content_b64")
        filename = _bare_name(payload.get("filename"), f"file name of input {key!r}")
        if filename in taken:
            raise RunError(f"File input {key!r}: the file name {filename!r} is already taken in the run folder")
        taken.add(filename)
        content = payload.get("content_b64")
        if not isinstance(content, str):
            raise RunError(f"File input {key!r}: content_b64 must be base64 text")
        try:
            data = base64.b64decode(content, validate=True)
        except (binascii.Error, ValueError) as exc:
            raise RunError(f"File input {key!r}: content_b64 is not valid base64 ({exc})") from None
        files.append((filename, data))
    return files


def _run_id(domain: str) -> str:
    stamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%S%f")
    return "run_" + re.sub(r"[^A-Za-z0-9_]", "_", domain) + "_" + stamp


# ---------------------------------------------------------------- solver runs


class _ActiveRuns:
    """Containers of the runs in progress, stopped when the gateway ends."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._names: set[str] = set()
        self._closing = False

    def add(self, name: str) -> None:
        with self._lock:
            # A run that reaches its container after the stop began would
            # leave a container that nobody stops.
            if self._closing:
                raise RunError("The gateway is shutting down; the solver was not started")
            self._names.add(name)

    def discard(self, name: str) -> None:
        with self._lock:
            self._names.discard(name)

    def stop_all(self) -> None:
        with self._lock:
            self._closing = True
            names = sorted(self._names)
        if names:
            logger.info("Stopping solver containers: %s", ", ".join(names))
            _stop_containers(names, timeout=SHUTDOWN_STOP_TIMEOUT_S)


_active = _ActiveRuns()


def _stop_containers(names: list[str], timeout: float = CONTAINER_STOP_TIMEOUT_S) -> None:
    try:
        subprocess.run(["docker", "stop", "--time", "2", *names], capture_output=True, timeout=timeout)
    except (OSError, subprocess.SubprocessError) as exc:
        logger.warning("Could not stop solver containers %s: %s", ", ".join(names), exc)


def _tail(path: Path, limit: int = 2000) -> str:
    try:
        data = path.read_bytes()
    except OSError:
        return ""
    return data[-limit:].decode("utf-8", "replace").strip()


_endpoint_client: Any = None
_endpoint_client_lock = threading.Lock()


def _http_client() -> Any:
    """One HTTP client for the process's endpoint runs: its connections and TLS
    set-up are made once, not again for every run."""
    global _endpoint_client
    import httpx

    with _endpoint_client_lock:
        if _endpoint_client is None:
            _endpoint_client = httpx.Client(follow_redirects=False)
        return _endpoint_client


def _run_endpoint(endpoint: str, body: dict, max_seconds: int) -> dict:
    import httpx

    url = endpoint.rstrip("/") + "/run"
    logger.info("Running at solver endpoint %s", url)
    try:
        response = _http_client().post(
            url, json=body, timeout=httpx.Timeout(float(max_seconds), connect=ENDPOINT_CONNECT_TIMEOUT_S))
    except httpx.TimeoutException:
        raise RunError(f"Solver endpoint {url} did not answer within {max_seconds} s") from None
    except httpx.HTTPError as exc:
        raise RunError(f"Solver endpoint {url} is not reachable: {exc}") from None
    if not response.is_success:
        detail = response.text.strip()[:300]
        raise RunError(f"Solver endpoint {url} answered HTTP {response.status_code}" + (f": {detail}" if detail else ""))
    try:
        result = response.json()
    except ValueError:
        raise RunError(f"Solver endpoint {url} did not answer with JSON") from None
    if not isinstance(result, dict):
        raise RunError(f"Solver endpoint {url} answered JSON that is not an object")
    return result


def _image_record(solver: str, record: dict) -> tuple[str, dict]:
    """The solver's image, pulled when it is absent, and its record (read
    again after a pull, since a thin record has no contract)."""
    from torvel_platform.core.container_tools import pull_image
    from torvel_platform.core.solver import _image_available_locally, get_solver_config, invalidate_solver_cache

    image = record.get("image")
    if not isinstance(image, str) or not image:
        raise RunError(f"Solver '{solver}' has neither an image nor an endpoint")
    if image.startswith("-"):
        raise RunError(f"Refusing the image reference {image!r} of solver '{solver}'")
    if not _image_available_locally(image):
        logger.info("Pulling %s for %s", image, solver)
        pulled = pull_image(image, timeout=gateway_config().stall_timeout)
        if not pulled.ok:
            raise RunError(f"Could not pull {image}: {pulled.detail}. Try `torvel pull {solver}`.")
        invalidate_solver_cache(solver)
        record = get_solver_config(solver) or record
    return image, record


def _run_image(solver: str, record: dict, image: str, *, domain: str, product_name: str, case_yaml: str,
               files: list[tuple[str, bytes]], max_seconds: int) -> tuple[dict, list[Path]]:
    entrypoint = record.get("entrypoint") or DEFAULT_ENTRYPOINT
    if not isinstance(entrypoint, list) or not all(isinstance(word, str) for word in entrypoint):
        raise RunError(f"Solver '{solver}' declares an entrypoint that is not a list of texts")

    run_id = _run_id(domain)
    product_work = Path(gateway_config().work_root).resolve() / product_name
    scratch = product_work / run_id
    scratch.mkdir(parents=True)
    (scratch / CASE_FILE).write_text(case_yaml, encoding="utf-8")
    written = []
    for filename, data in files:
        path = scratch / filename
        path.write_bytes(data)
        written.append(path)

    name = CONTAINER_PREFIX + run_id
    argv = ["docker", "run", "--rm", "--name", name, "-v", f"{scratch}:/case", image, *entrypoint]
    log_path = product_work / f"{run_id}.log"
    logger.info("Running %s in container %s (case folder %s)", image, name, scratch)
    _active.add(name)
    try:
        with open(log_path, "wb") as log:
            try:
                proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                      timeout=max_seconds)
            except FileNotFoundError:
                raise RunError("The container client `docker` is not installed") from None
            except subprocess.TimeoutExpired:
                _stop_containers([name])
                raise RunError(f"Solver run exceeded the run ceiling of {max_seconds} s "
                               "(TORVEL_MAX_RUN_SECONDS); the container was stopped") from None
    finally:
        _active.discard(name)

    if proc.returncode != 0:
        tail = _tail(log_path)
        raise RunError(f"Solver container {name} exited with status {proc.returncode}" + (f": {tail}" if tail else ""))
    result_path = scratch / RESULT_FILE
    try:
        result = json.loads(result_path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise RunError(f"Solver {image} wrote no {RESULT_FILE} in its case folder") from None
    except (OSError, ValueError) as exc:
        raise RunError(f"Solver {image} wrote an unreadable {RESULT_FILE}: {exc}") from None
    if not isinstance(result, dict):
        raise RunError(f"Solver {image} wrote a {RESULT_FILE} that is not a JSON object")
    return result, written


def _provenance(result: dict, record: dict, image: str, case_yaml: str, geometry_files: list[Path],
                attribution: dict | None) -> dict:
    from torvel_platform.core.provenance import build_provenance_record, with_attribution
    from torvel_platform.core.solver_seal import verify_solver_cert

    own = result.get("provenance")
    if not (isinstance(own, dict) and own):
        version = record.get("version")
        own = build_provenance_record(
            image, case_yaml, sorted(geometry_files) or None,
            solver_version="" if version is None else str(version),
            solver_cert=verify_solver_cert(record),
        )
    else:
        own = dict(own)
    return with_attribution(own, dict(attribution) if attribution else None, image=image, case_yaml=case_yaml)


def _record_run(product_name: str, result: dict, domain: str, solver: str, provenance: dict) -> None:
    from torvel_platform.core.run_ledger import write_run_record

    def mapping(key):
        value = result.get(key)
        return dict(value) if isinstance(value, dict) and value else None

    try:
        outcome = write_run_record(_product_file(product_name), result, domain, solver, provenance=provenance,
                                   assumptions=mapping("assumptions"), parameters=mapping("parameters"))
    except Exception:
        logger.exception("The run record of %s / %s was not written", product_name, domain)
        return
    if outcome.get("status") == "written":
        logger.info("Run %s recorded in %s", outcome.get("run_id"), outcome.get("layer"))
    else:
        logger.warning("Run record of %s / %s skipped: %s", product_name, domain, outcome.get("reason"))


def run_simulation(*, domain: str, product_name: str, solver: str, nprocs: int | None, case_yaml: str,
                   attribution: dict | None, geometry: dict | None) -> dict:
    """One solver run; raises RunError for a failure to report."""
    from torvel_platform.core.solver import get_solver_config

    _bare_name(product_name, "product name")
    files = _payload_files(geometry)
    if attribution is not None and not isinstance(attribution, dict):
        raise RunError("attribution must be a mapping of submitter and job")
    record = get_solver_config(solver)
    if not record:
        raise RunError(f"Unknown solver '{solver}': it is not in the solver registry")

    from torvel_platform.core.host_fit import filter_overrides, gate_solver_resources

    case_yaml, stripped = filter_overrides(solver, case_yaml)
    for line in stripped:
        logger.warning("%s: %s", solver, line)
    gate = gate_solver_resources(solver)
    logger.info("Resource check for %s: %s", solver, gate.severity)
    for line in gate.messages:
        (logger.warning if gate.severity == "warn" else logger.info)("%s:%s", solver, line)

    settings = gateway_config()
    endpoint = record.get("endpoint")
    geometry_files: list[Path] = []
    if endpoint:
        body = {"domain": domain, "product_name": product_name, "nprocs": nprocs, "case_yaml": case_yaml,
                "geometry": geometry or {}}
        result = _run_endpoint(str(endpoint), body, settings.max_run_seconds)
        declared = record.get("image")
        image = declared if isinstance(declared, str) else ""
    else:
        image, record = _image_record(solver, record)
        result, geometry_files = _run_image(solver, record, image, domain=domain, product_name=product_name,
                                            case_yaml=case_yaml, files=files, max_seconds=settings.max_run_seconds)

    result = dict(result)
    result.setdefault("solver", solver)
    result["provenance"] = _provenance(result, record, image, case_yaml, geometry_files, attribution)
    _record_run(product_name, result, domain, solver, result["provenance"])
    return result


def save_product_results(*, product_name: str, domain: str, kpis: dict, solver: str = "",
                         provenance: dict | None = None, assumptions: dict | None = None,
                         extra_meta: dict | None = None, save_target: str = "prototype", tag_baseline: bool = False,
                         converged: bool = True, only_missing_targets: bool = False) -> dict:
    """One domain's results into the product; raises RunError for a failure to report."""
    from torvel_platform.core import product_stage

    usda = _product_file(product_name)
    if not usda.is_file():
        raise RunError(f"Product '{product_name}' not found: no {usda}")
    product_stage.write_domain_results(
        usda, domain, kpis, solver=solver, provenance=provenance, assumptions=assumptions, extra_meta=extra_meta,
        save_target=save_target, only_missing_targets=only_missing_targets, converged=converged,
    )
    if tag_baseline and not product_stage.tag_baseline(usda, domain, kpis):
        raise RunError(f"Results of {domain} saved, but the baseline entry was not written")
    return {"status": "ok"}


# ---------------------------------------------------------------- the server


async def _off_loop(fn: Callable[..., dict], **kwargs: Any) -> dict:
    """Run a blocking tool body on a daemon thread, answering every failure
    as an error reply; a run in progress never holds the process open."""
    loop = asyncio.get_running_loop()
    future: asyncio.Future = loop.create_future()

    def settle(value: dict) -> None:
        if not future.done():
            future.set_result(value)

    def work() -> None:
        try:
            value = fn(**kwargs)
        except RunError as exc:
            value = _error(str(exc))
        except Exception as exc:  # every failure is a reply
            logger.exception("%s failed", fn.__name__)
            value = _error(f"{type(exc).__name__}: {exc}")
        try:
            loop.call_soon_threadsafe(settle, value)
        except RuntimeError:  # the loop has closed: the gateway is ending
            pass

    threading.Thread(target=work, name=f"torvel-{fn.__name__}", daemon=True).start()
    return await future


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

# The asyncio event loop's report of a failed accept() (EMFILE and the like),
# through the loop's exception handler, with a traceback. After a failed
# accept() asyncio's selector loop goes on calling it up to the listen backlog
# (uvicorn's 2048) times in the same turn, reporting each failure, and tries
# again every second: thousands of reports a second while the process is out
# of descriptors.
ACCEPT_FAILURE_MESSAGE = "socket.accept() out of system resource"


def accept_failures_limited(previous: Callable | None) -> Callable:
    """An event-loop exception handler that writes failed accepts through
    ``connection_log`` (the error only, no traceback) and hands everything
    else to ``previous`` (None: the loop's default handler)."""

    def handle(loop: asyncio.AbstractEventLoop, context: dict) -> None:
        if context.get("message") == ACCEPT_FAILURE_MESSAGE:
            connection_log.note("accept", "", "Could not accept a connection: %s", context.get("exception"))
            return
        if previous is not None:
            previous(loop, context)
        else:
            loop.default_exception_handler(context)

    return handle


_LINUX = sys.platform.startswith("linux")
_OWN_UID = os.geteuid() if hasattr(os, "geteuid") else None


class PeerChecks:
    """Connections waiting to learn whether their other end is a socket of
    another account on this machine, as the kernel's socket tables tell
    (Linux only). Until then their transports do not read. The tables are
    read once for all connections that arrived since the last read began: a
    flood comes in bursts, and a read of the tables costs about as much for
    one connection as for a thousand. The read runs on a worker thread, one
    at a time, so that large tables (another account may open many sockets)
    slow no answer of the event loop. A connection whose other end is not
    found there (another machine's, or gone), or all of them where the
    tables cannot be read, is served."""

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
    here (httptools is not installed), with two rules of the gateway.

    - A connection of another account (``PeerChecks``) is answered with the
      fixed 401 and the end of what the gateway sends, and closed as soon as
      its first bytes arrive (they are dropped unread), or after
      REFUSAL_LINGER_S when none come. It never becomes a connection of the
      server, and no byte of it reaches h11 or the app. (Closed at once,
      before the peer has sent its request, the socket would answer that
      request with a reset, and the peer might see only the reset, not the
      refusal.)
    - A connection that has sent no whole request head within
      REQUEST_HEAD_TIMEOUT_S of connecting, or of its previous answer, is
      closed. uvicorn's own keep-alive timer does not do this: any byte
      cancels it, and it is not armed before the first request. A request head
      is whole when h11 hands uvicorn a Request event, which is when uvicorn
      makes the request's scope; so ``handle_events`` watches ``self.scope``.

    uvicorn's warnings about requests it refuses itself are written through
    the connection log (``_RequestLines``)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.logger = _RequestLines(self, self.logger)  # type: ignore[assignment]
        self._state = "new"  # then "served" or "refused"
        self._head_timer: asyncio.TimerHandle | None = None

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        if _LINUX and _OWN_UID is not None:
            peer_checks.add(self, transport)
        else:
            self.serve(transport)

    def serve(self, transport: asyncio.Transport) -> None:
        """Serve the connection as uvicorn does."""
        self._state = "served"
        super().connection_made(transport)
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
        transport.resume_reading()
        self._head_timer = self.loop.call_later(REFUSAL_LINGER_S, transport.close)

    def data_received(self, data: bytes) -> None:
        if self._state == "refused":
            self.transport.close()
            return
        super().data_received(data)

    def connection_lost(self, exc: Exception | None) -> None:
        self._stop_head_timer()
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


def health(version: str) -> dict:
    from torvel_platform.core.paths import TORVEL_HOME

    try:
        user = getpass.getuser()
    except Exception:  # no account name on this platform
        user = ""
    return {
        "status": "healthy",
        "version": version,
        "owner": {"uid": os.getuid() if hasattr(os, "getuid") else None, "user": user, "home": str(TORVEL_HOME)},
        # The process that serves: a start tells by it whether the gateway
        # that answers is its own child.
        "pid": os.getpid(),
    }


def installed_version() -> str:
    try:
        return importlib.metadata.version("torvel")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


class GatewayServer(MCPServer):
    """The SDK's server with MCP at "/mcp/", behind the account's token, and a
    bounded shutdown."""

    gateway_token: str = ""

    async def run_streamable_http_async(self, **kwargs: Any) -> None:
        import uvicorn

        if not self.gateway_token:
            raise RuntimeError("The gateway serves only with its account's token")
        if MCP_SERVING_MAJOR == 1:
            self.settings.streamable_http_path = MCP_PATH
            host, port = self.settings.host, self.settings.port
            security = getattr(self.settings, "transport_security", None)
            app = self.streamable_http_app()
        else:
            host, port = kwargs.get("host", "127.0.0.1"), kwargs.get("port", 8100)
            security = kwargs.get("transport_security")
            app = self.streamable_http_app(streamable_http_path=MCP_PATH, host=host,
                                           max_request_body_size=MAX_REQUEST_BODY_BYTES,
                                           transport_security=security)
        app = OwnerOnly(app, token=self.gateway_token, accepts_host=health_host_check(host, security))
        # Failed accepts are written through the connection log.
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(accept_failures_limited(loop.get_exception_handler()))
        # No proxy stands in front of the gateway: a peer is the address its
        # connection comes from, never what a request's forwarding headers say.
        # GatewayHTTP is uvicorn's h11 protocol, which "auto" picks here too.
        config = uvicorn.Config(app, host=host, port=port, log_level="warning", proxy_headers=False,
                                timeout_graceful_shutdown=SHUTDOWN_GRACE_S, http=GatewayHTTP)
        await uvicorn.Server(config).serve()


def build_server(version: str | None = None, *, token: str) -> GatewayServer:
    """The gateway's server; it serves only requests that carry ``token``."""
    from starlette.responses import JSONResponse

    version = installed_version() if version is None else version
    identity = {"version": version} if MCP_SERVING_MAJOR == 2 else {}
    server = GatewayServer("torvel-gateway", log_level="WARNING", **identity)
    server.gateway_token = token

    @server.custom_route(HEALTH_PATH, methods=["GET"])
    async def health_route(request):
        return JSONResponse(health(version))

    @server.tool()
    async def simulate(domain: str, product_name: str, solver: str, nprocs: int | None = None,
                       case_yaml: str = "", attribution: dict | None = None, geometry: dict | None = None) -> dict:
        """Run one solver for a product and return its result."""
        return tool_result(await _off_loop(
            run_simulation, domain=domain, product_name=product_name, solver=solver, nprocs=nprocs,
            case_yaml=case_yaml, attribution=attribution, geometry=geometry))

    @server.tool()
    async def save_results(product_name: str, domain: str, kpis: dict, solver: str = "",
                           provenance: dict | None = None, assumptions: dict | None = None,
                           extra_meta: dict | None = None, save_target: str = "prototype",
                           tag_baseline: bool = False, converged: bool = True, gates: dict | None = None,
                           only_missing_targets: bool = False) -> dict:
        """Write one domain's results (or design-intent targets) into a product."""
        return tool_result(await _off_loop(
            save_product_results, product_name=product_name, domain=domain, kpis=kpis, solver=solver,
            provenance=provenance, assumptions=assumptions, extra_meta=extra_meta, save_target=save_target,
            tag_baseline=tag_baseline, converged=converged, only_missing_targets=only_missing_targets))

    return server


def _terminated(signum, frame) -> None:
    # The server answers a terminate signal by shutting down and raising the
    # signal again once it is done; the gateway then ends through its own
    # clean-up rather than at once.
    raise SystemExit(0)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m torvel_platform.mcp.gateway",
                                     description="The torvel gateway: MCP tools to run solvers and save results.")
    parser.add_argument("--port", type=int, help="HTTP port (default: the gateway settings)")
    parser.add_argument("--host", help="bind address (default: the gateway settings)")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    from torvel_platform.core.gateway_control import _gateway_token

    try:
        token = _gateway_token()
    except RuntimeError as exc:
        logger.error("The gateway does not start: %s", exc)
        return 1
    settings = gateway_config()
    host = settings.host if args.host is None else args.host
    port = settings.port if args.port is None else args.port
    version = installed_version()
    raise_open_file_limit()
    signal.signal(signal.SIGTERM, _terminated)
    logger.info("torvel gateway %s on %s:%s (MCP at %s, pid %s)", version, host, port, MCP_PATH, os.getpid())
    try:
        serve_http(build_server(version, token=token), host=host, port=port, allowed_hosts=allowed_hosts_from_env())
    finally:
        _active.stop_all()
        logger.info("torvel gateway stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
