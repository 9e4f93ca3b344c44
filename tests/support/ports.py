"""Free loopback ports, waiting for a listener, and finding, killing and
reaping processes, for tests that start servers or processes of their own."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import time
from pathlib import Path


def free_port(host: str = "127.0.0.1") -> int:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_listening(host: str, port: int, timeout: float = 15.0) -> None:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket(family) as s:
            s.settimeout(0.5)
            if s.connect_ex((host, port)) == 0:
                return
        time.sleep(0.02)
    raise AssertionError(f"nothing listens on {host}:{port}")


def port_is_free(port: int, host: str = "127.0.0.1") -> bool:
    with socket.socket() as s:
        return s.connect_ex((host, port)) != 0


def kill_and_reap(process: int | subprocess.Popen, *, group: bool = False) -> None:
    """Kill a process the test started, by pid or ``Popen`` (with its process
    group when ``group``), and reap it when it is this process's child; a
    process that is gone already is no error. A ``Popen`` that has been reaped
    already is left alone: its pid may name another process by now."""
    if isinstance(process, subprocess.Popen):
        if process.poll() is not None:
            return
        pid = process.pid
    else:
        pid = process
    kills = [lambda: os.killpg(pid, signal.SIGKILL)] if group else []
    for kill in (*kills, lambda: os.kill(pid, signal.SIGKILL)):
        try:
            kill()
        except OSError:
            pass
    if isinstance(process, subprocess.Popen):
        process.wait()
        return
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def processes_with(marker: str | bytes, *, where: str = "cmdline") -> dict[int, str]:
    """The processes but this one whose ``/proc/<pid>/<where>`` (``cmdline``,
    or ``environ``) holds ``marker``, its entries read joined by spaces: their
    pids and command lines."""
    if where not in ("cmdline", "environ"):
        raise ValueError(f"where is 'cmdline' or 'environ', not {where!r}")
    if isinstance(marker, str):
        marker = marker.encode()
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            held = (entry / where).read_bytes().replace(b"\0", b" ")
            if marker not in held:
                continue
            cmdline = held if where == "cmdline" else (entry / "cmdline").read_bytes().replace(b"\0", b" ")
        except OSError:
            continue
        found[int(entry.name)] = cmdline.decode(errors="replace")
    return found
