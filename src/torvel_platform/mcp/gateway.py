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
(``$TORVEL_HOME/gateway.token``) as ``Authorization: Bearer <token>``. Who may
call, and what a caller that may not costs the gateway, is the connection
guard's (``torvel_platform.mcp.gateway_guard``); which connections are taken,
and when, so that they never take the descriptors of the gateway's own work,
is the accept guard's (``torvel_platform.mcp.gateway_accept``).
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import binascii
import errno
import getpass
import importlib
import importlib.metadata
import json
import logging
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

from torvel_platform import net
from torvel_platform.core.gateway_config import gateway_config
from torvel_platform.core.gateway_control import _open_case_folder, _product_folders
from torvel_platform.mcp._serving import MCP_SERVING_MAJOR, MCPServer, allowed_hosts_from_env, serve_http
from torvel_platform.mcp.gateway_accept import GuardedServer
from torvel_platform.mcp.gateway_guard import (HEALTH_PATH, GatewayHTTP, OwnerOnly, connection_log, health_host_check,
                                               prepare_guard)

logger = logging.getLogger("torvel.gateway")

MCP_PATH = "/mcp/"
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
_SEPARATORS = {"/", "\\", os.sep} | ({os.altsep} if os.altsep else set())
# What a run loads, loaded as soon as the gateway takes connections: the
# modules of its steps and the libraries they use at call time. A run then
# opens no shared object (nor the USD library's plugin files, read at their
# first use), which it might not be able to while many connections are open.
RUN_MODULES = (
    "torvel_platform.core.solver", "torvel_platform.core.host_fit", "torvel_platform.core.container_tools",
    "torvel_platform.core.provenance", "torvel_platform.core.solver_seal", "torvel_platform.core.run_ledger",
    "torvel_platform.core.product_stage", "torvel_platform.core.run_store", "torvel_platform.schema",
    "yaml", "tarfile", "pty", "grp", "mmap", "rich.markup", "rich.progress",
    "pxr.Usd", "pxr.UsdGeom", "pxr.Sdf", "pxr.Kind",
)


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


def _tail(fd: int, limit: int = 2000) -> str:
    """The end of the open log ``fd``."""
    try:
        data = os.pread(fd, limit, max(0, os.fstat(fd).st_size - limit))
    except OSError:
        return ""
    return data.decode("utf-8", "replace").strip()


_endpoint_client: Any = None
_endpoint_client_lock = threading.Lock()


def _http_client() -> Any:
    """One HTTP client for the process's endpoint runs: its connections and TLS
    set-up are made once, not again for every run. Each new connection to a
    service on this machine is first shown to end at a socket of this account
    or root (the host's checked transport), so that no other account that took
    the service's port is sent a case."""
    global _endpoint_client

    with _endpoint_client_lock:
        if _endpoint_client is None:
            _endpoint_client = net.service_client()
        return _endpoint_client


def _run_endpoint(endpoint: str, body: dict, max_seconds: int) -> dict:
    import httpx2

    url = endpoint.rstrip("/") + "/run"
    logger.info("Running at solver endpoint %s", url)
    try:
        response = _http_client().post(
            url, json=body, timeout=httpx2.Timeout(float(max_seconds), connect=ENDPOINT_CONNECT_TIMEOUT_S))
    except net.PeerRefused as exc:
        raise RunError(str(exc)) from None
    except httpx2.TimeoutException:
        raise RunError(f"Solver endpoint {url} did not answer within {max_seconds} s") from None
    except httpx2.HTTPError as exc:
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

    # The case folder and the run's log are made through judged folders of
    # the account's alone; the files of the case are made in them by
    # descriptor, never through a link or over an entry that is there.
    made = _open_case_folder(gateway_config().work_root, product_name, _run_id(domain))
    if made["status"] == "error":
        raise RunError(made["error"])
    case_fd, log_fd = made["case_fd"], made["log_fd"]
    try:
        return _run_in_case_folder(image, entrypoint, made["run_id"], Path(made["path"]), case_fd, log_fd,
                                   case_yaml=case_yaml, files=files, max_seconds=max_seconds)
    finally:
        os.close(case_fd)
        os.close(log_fd)


def _write_new(folder: int, name: str, data: bytes) -> None:
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644, dir_fd=folder)
    with open(fd, "wb") as out:
        out.write(data)


def _run_in_case_folder(image: str, entrypoint: list[str], run_id: str, scratch: Path, case_fd: int, log_fd: int, *,
                        case_yaml: str, files: list[tuple[str, bytes]], max_seconds: int) -> tuple[dict, list[Path]]:
    _write_new(case_fd, CASE_FILE, case_yaml.encode("utf-8"))
    written = []
    for filename, data in files:
        _write_new(case_fd, filename, data)
        written.append(scratch / filename)

    name = CONTAINER_PREFIX + run_id
    argv = ["docker", "run", "--rm", "--name", name, "-v", f"{scratch}:/case", image, *entrypoint]
    logger.info("Running %s in container %s (case folder %s)", image, name, scratch)
    _active.add(name)
    try:
        try:
            proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log_fd, stderr=subprocess.STDOUT,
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
        tail = _tail(log_fd)
        raise RunError(f"Solver container {name} exited with status {proc.returncode}" + (f": {tail}" if tail else ""))
    try:
        fd = os.open(RESULT_FILE, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=case_fd)
        with open(fd, "rb") as fh:
            result = json.loads(fh.read().decode("utf-8"))
    except FileNotFoundError:
        raise RunError(f"Solver {image} wrote no {RESULT_FILE} in its case folder") from None
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise RunError(f"Solver {image} wrote its {RESULT_FILE} as a symbolic link, which is not followed") \
                from None
        raise RunError(f"Solver {image} wrote an unreadable {RESULT_FILE}: {exc}") from None
    except ValueError as exc:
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
    # Where the run will be recorded is judged before the solver is looked up
    # (an endpoint's contract is fetched then) and run: a product folder that
    # is not the account's alone runs nothing. A product that is not there
    # runs, and its record is skipped. A registry file refused as it is
    # opened stops the run the same way: its text names the file and mend.
    # The registry's merged view is asked first at every run, also for a
    # solver whose record the process keeps: it reads the registry files
    # again whenever they changed, so a file that another account could
    # write to by now stops the run.
    from torvel_platform.core.run_store import check_run_dir
    from torvel_platform.core.solver import _all_solvers

    try:
        check_run_dir(_product_file(product_name).parent, solver)
        _all_solvers()
        record = get_solver_config(solver)
    except PermissionError as exc:
        raise RunError(str(exc)) from None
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
    # The products folder and the product folder must be the account's alone
    # before anything is written in them.
    judged = _product_folders(usda.parent, [], purpose="save", make=False)
    if judged["status"] == "error":
        raise RunError(judged["error"])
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


def _preload_beside() -> None:
    """``preload_run_modules`` on a thread of its own, once the server takes
    connections: the start's wait for the gateway's first answer is not made
    longer by it, and a run that comes first waits for what it needs of it."""
    threading.Thread(target=preload_run_modules, name="torvel-preload", daemon=True).start()


def preload_run_modules() -> None:
    """Load what a run loads (``RUN_MODULES``), and read the USD library's
    plugins and schemas, as a run's first stage would.

    A module that fails to load, or a stage that cannot be made, is named in
    one line of the log with its error, and the rest is loaded all the same:
    a run that needs what failed meets the failure itself, in its reply."""
    began = time.monotonic()
    for name in RUN_MODULES:
        try:
            importlib.import_module(name)
        except Exception as exc:
            logger.warning("Could not load %s, which a run uses: %s: %s", name, type(exc).__name__, exc)
    try:
        _read_usd_plugins()
    except Exception as exc:
        logger.warning("Could not read the USD library's plugins through a stage: %s: %s", type(exc).__name__, exc)
    logger.info("Loaded what a run uses in %.2f s", time.monotonic() - began)


def _read_usd_plugins() -> None:
    """One in-memory stage with one prim, written out: the USD library reads
    its plugins and schemas, as at a run's first stage."""
    from pxr import Usd, UsdGeom

    stage = Usd.Stage.CreateInMemory()
    UsdGeom.Xform.Define(stage, "/preload")
    stage.GetRootLayer().ExportToString()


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
        # No proxy stands in front of the gateway: a peer is the address its
        # connection comes from, never what a request's forwarding headers say.
        # GatewayHTTP is uvicorn's h11 protocol, which "auto" picks here too.
        config = uvicorn.Config(app, host=host, port=port, log_level="warning", proxy_headers=False,
                                timeout_graceful_shutdown=SHUTDOWN_GRACE_S, http=GatewayHTTP)
        await GuardedServer(config, connection_log=connection_log, serving=_preload_beside).serve()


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
    prepare_guard()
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
