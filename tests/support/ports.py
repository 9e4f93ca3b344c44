"""Free loopback ports, waiting for a listener, and finding, killing and
reaping processes (and the ports they listen on), for tests that start
servers or processes of their own."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def free_port(host: str = "127.0.0.1") -> int:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def free_port_on(*hosts: str, attempts: int = 50) -> int:
    """A port free on every one of ``hosts`` (addresses of this machine,
    IPv4 or IPv6) at once: one that the system picks on the first, held
    there while it is bound on each of the others; another one where any of
    them has it taken. Nothing of the test holds it once this returns."""
    if not hosts:
        raise ValueError("free_port_on needs at least one address")
    for _ in range(attempts):
        held: list[socket.socket] = []
        try:
            for host in hosts:
                sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
                held.append(sock)
                try:
                    sock.bind((host, held[0].getsockname()[1] if len(held) > 1 else 0))
                except OSError:
                    break
            else:
                return held[0].getsockname()[1]
        finally:
            for sock in held:
                sock.close()
    raise AssertionError(f"no port free on all of {', '.join(hosts)} in {attempts} attempts")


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


def _own_scratch(scratch: Path) -> set[bytes]:
    """The scratch folder as the bytes a process holds it by (as given, and
    resolved). It must be an
    existing folder of the test's own, with a path of its own: not the root,
    the temporary folder, the home folder, this process's working folder or
    its interpreter's prefix, nor a folder that holds one of them, which
    processes of other runs hold as well."""
    if not isinstance(scratch, Path):
        raise TypeError(f"scratch is the test's own scratch folder as a Path, not {scratch!r}")
    if not scratch.is_absolute() or not scratch.is_dir():
        raise ValueError(f"scratch is an existing folder given by its absolute path, not {scratch}")
    shared = [Path(tempfile.gettempdir()), Path.home(), Path.cwd(), Path(sys.prefix), Path(sys.base_prefix)]
    for path in {scratch, scratch.resolve()}:
        for other in shared:
            if other == path or other.is_relative_to(path) or other.resolve().is_relative_to(path):
                raise ValueError(f"{scratch} is not a scratch folder of the test's own: it holds {other}")
    return {os.fsencode(scratch), os.fsencode(scratch.resolve())}


def _holds_path(held: bytes, path: bytes) -> bool:
    """Whether ``held`` holds ``path`` whole, or a path inside it (so that
    /x/test_a1 is not found in /x/test_a10)."""
    at = held.find(path)
    while at >= 0:
        end = at + len(path)
        if end == len(held) or held[end:end + 1] in (b"/", b"\0", b":", b" "):
            return True
        at = held.find(path, at + 1)
    return False


def processes_with(scratch: Path, *, where: str = "cmdline", command: str | None = None) -> dict[int, str]:
    """The processes but this one that a test started and may have left
    behind: those whose ``/proc/<pid>/<where>`` (``cmdline``, or ``environ``)
    holds the test's own scratch folder ``scratch`` (that folder or a path
    inside it) and, when ``command`` is given, whose command line (entries
    joined by spaces) holds ``command``. Their pids and command lines.
    Processes of other runs on the machine never hold the test's scratch
    folder, so they are never found."""
    if where not in ("cmdline", "environ"):
        raise ValueError(f"where is 'cmdline' or 'environ', not {where!r}")
    markers = _own_scratch(scratch)
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            held = (entry / where).read_bytes()
            if not any(_holds_path(held, marker) for marker in markers):
                continue
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if command is not None and command not in cmdline:
            continue
        found[int(entry.name)] = cmdline
    return found


def _socket_inodes(pid: int) -> set[int]:
    """The inodes of the sockets that the process ``pid`` holds open."""
    inodes = set()
    folder = Path(f"/proc/{pid}/fd")
    for entry in folder.iterdir():
        try:
            target = os.readlink(entry)
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:[") and target.endswith("]"):
            inodes.add(int(target[8:-1]))
    return inodes


def listening_ports(pids) -> dict[int, set[int]]:
    """The TCP ports (IPv4 and IPv6) on which each of ``pids`` listens, for
    those that listen on any: ``pids`` are processes the test started (as
    ``processes_with`` finds them), and only their own descriptors are
    looked at, so a listener of another program on the same port is never
    taken for theirs. A process that is gone listens on nothing."""
    found: dict[int, set[int]] = {}
    for pid in pids:
        try:
            inodes = _socket_inodes(pid)
            rows = [line.split() for table in ("tcp", "tcp6")
                    for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]]
        except OSError:  # gone
            continue
        # local address, state (0A: listening) and inode of each socket
        ports = {int(row[1].rsplit(":", 1)[1], 16) for row in rows
                 if len(row) > 9 and row[3] == "0A" and int(row[9]) in inodes}
        if ports:
            found[pid] = ports
    return found
