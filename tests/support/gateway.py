"""The real gateway process for the tests.

``start_gateway`` runs ``python -m torvel_platform.mcp.gateway`` on a free
loopback port in a session of its own, with its output in a log file, and
waits until ``/health`` answers; ``GatewayProcess.stop`` ends it by pid (the
terminate signal, then the kill signal to its whole process group).

The gateway serves only requests that carry its account's token, which it
reads from ``gateway.token`` in its home folder. The test process is that
account, with its own home folder; a gateway started with another
``TORVEL_HOME`` gets a copy of the test process's token there (unless a token
file is already in place, or ``share_token=False``), as one account that keeps
two home folders with the same token would have it. So the host's client works
against every gateway the fixture starts; ``gw.auth`` holds the header for raw
requests.

The ``gateway_process`` fixture is a factory: it points ``TORVEL_GATEWAY_PORT``
of the test's own process at the gateway it starts (with
``gateway_config.cache_clear()`` before and after the test), so the host's
client and probes find it, and it always stops what it started at teardown::

    from support.gateway import gateway_process  # noqa: F401  (in a conftest)

    def test_x(gateway_process):
        gw = gateway_process()                       # inherits this environment
        gw = gateway_process(env={"TORVEL_HOME": str(home)}, host="0.0.0.0")
        gw = gateway_process(nofile=(1024, 4096))    # its open-file limits (soft, hard)
        httpx.post(gw.mcp_url, headers=gw.auth, ...)
"""

from __future__ import annotations

import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import httpx
import pytest

from support.ports import free_port

START_TIMEOUT_S = 30.0
STOP_GRACE_S = 10.0


TOKEN_FILE = "gateway.token"


def own_token() -> str:
    """The test process's gateway token (made in its home folder when absent)."""
    from torvel_platform.core.gateway_control import _gateway_token

    return _gateway_token()


def share_token_with(home: Path) -> None:
    """Give the home folder ``home`` the test process's token, unless it has a
    token file (of any kind) already."""
    from torvel_platform.core import gateway_control

    if Path(home).resolve() == Path(gateway_control.TORVEL_HOME).resolve():
        return
    token = own_token()
    Path(home).mkdir(parents=True, exist_ok=True)
    try:
        fd = os.open(Path(home) / TOKEN_FILE, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except FileExistsError:
        return
    with os.fdopen(fd, "w") as fh:
        fh.write(token)


class GatewayProcess:
    def __init__(self, proc: subprocess.Popen, port: int, host: str, log_path: Path, home: Path):
        self.proc = proc
        self.port = port
        self.host = host
        self.log_path = log_path
        self.home = home

    @property
    def token(self) -> str:
        """The token this gateway accepts (read from its home folder)."""
        return (self.home / TOKEN_FILE).read_text(encoding="ascii").strip()

    @property
    def auth(self) -> dict:
        """The header that lets a raw request in."""
        return {"Authorization": f"Bearer {self.token}"}

    @property
    def pid(self) -> int:
        return self.proc.pid

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def mcp_url(self) -> str:
        return f"{self.base_url}/mcp/"

    def log(self) -> str:
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def health(self) -> httpx.Response:
        return httpx.get(f"{self.base_url}/health", timeout=3.0)

    def running(self) -> bool:
        return self.proc.poll() is None

    def descriptors(self) -> int:
        """How many files (sockets included) the process holds open."""
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def open_file_limits(self) -> tuple[int, int]:
        """The process's (soft, hard) limits of open files."""
        return resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE)

    def terminate(self) -> None:
        """The terminate signal, as the gateway's stop sends it."""
        if self.running():
            os.kill(self.proc.pid, signal.SIGTERM)

    def stop(self) -> None:
        """End the process by pid: terminate, then kill its process group."""
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=STOP_GRACE_S)
            except subprocess.TimeoutExpired:
                pass
        # The gateway leads its own process group; whatever it started and
        # left behind goes with it.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if self.proc.poll() is None:
            self.proc.wait(timeout=5)


def _limit_open_files(nofile: tuple[int, int]) -> Callable[[], None]:
    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_NOFILE, nofile)

    return limit


class _PortTaken(RuntimeError):
    """The gateway could not bind its port: something took it meanwhile."""


# Starts on a port of the fixture's choosing: a free port may be taken again
# (as another connection's own port, say) before the gateway binds it.
PORT_ATTEMPTS = 3


def start_gateway(*, log_dir: Path, host: str = "127.0.0.1", port: int | None = None,
                  env: dict | None = None, unset: tuple[str, ...] = (), share_token: bool = True,
                  nofile: tuple[int, int] | None = None) -> GatewayProcess:
    """Start the gateway and wait for ``/health``. ``env`` adds to (``unset``
    removes from) this process's environment; ``nofile`` gives the process
    these (soft, hard) limits of open files from its start. Without ``port``
    a free one is taken, and another one when it was taken before the
    gateway bound it."""
    for attempt in range(1, PORT_ATTEMPTS + 1):
        try:
            return _start_gateway(log_dir=log_dir, host=host, port=port or free_port(), env=env, unset=unset,
                                  share_token=share_token, nofile=nofile)
        except _PortTaken:
            if port is not None or attempt == PORT_ATTEMPTS:
                raise
    raise AssertionError("unreachable")


def _start_gateway(*, log_dir: Path, host: str, port: int, env: dict | None, unset: tuple[str, ...],
                   share_token: bool, nofile: tuple[int, int] | None) -> GatewayProcess:
    full_env = dict(os.environ)
    for key in unset:
        full_env.pop(key, None)
    full_env.update(env or {})
    home = Path(full_env["TORVEL_HOME"])
    if share_token:
        share_token_with(home)
    full_env["TORVEL_GATEWAY_PORT"] = str(port)
    full_env["TORVEL_GATEWAY_HOST"] = host
    log_dir = Path(log_dir)
    log_dir.mkdir(parents=True, exist_ok=True)
    log_path = log_dir / f"gateway-{port}.log"
    with open(log_path, "ab") as log:
        proc = subprocess.Popen(
            [sys.executable, "-m", "torvel_platform.mcp.gateway", "--port", str(port), "--host", host],
            env=full_env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=None if nofile is None else _limit_open_files(nofile),
        )
    gateway = GatewayProcess(proc, port, host, log_path, home)
    deadline = time.monotonic() + START_TIMEOUT_S
    try:
        while True:
            if proc.poll() is not None:
                log = gateway.log()
                taken = "address already in use" in log
                raise (_PortTaken if taken else RuntimeError)(f"gateway exited with {proc.returncode}:\n{log}")
            try:
                if gateway.health().status_code == 200:
                    return gateway
            except httpx.HTTPError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"gateway did not answer /health in {START_TIMEOUT_S} s:\n{gateway.log()}")
            time.sleep(0.1)
    except BaseException:
        gateway.stop()
        raise


@pytest.fixture
def gateway_process(tmp_path, monkeypatch):
    """Factory of real gateway processes, all stopped at teardown."""
    from torvel_platform.core.gateway_config import gateway_config

    started: list[GatewayProcess] = []

    def start(*, host: str = "127.0.0.1", port: int | None = None, env: dict | None = None,
              unset: tuple[str, ...] = (), share_token: bool = True,
              nofile: tuple[int, int] | None = None) -> GatewayProcess:
        gateway = start_gateway(log_dir=tmp_path / "gateway-logs", host=host, port=port, env=env, unset=unset,
                                share_token=share_token, nofile=nofile)
        started.append(gateway)
        monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(gateway.port))
        gateway_config.cache_clear()
        return gateway

    gateway_config.cache_clear()
    try:
        yield start
    finally:
        for gateway in started:
            gateway.stop()
        monkeypatch.delenv("TORVEL_GATEWAY_PORT", raising=False)
        gateway_config.cache_clear()
