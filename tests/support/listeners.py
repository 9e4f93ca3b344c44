"""Listener processes on a gateway port, always stopped at teardown.

The ``listeners`` fixture starts children that hold a port the way a gateway,
an older gateway or some other program would: ``GET /health`` answered as the
gateway answers it (the child's own account as owner), everything else 404.
A child may run as the unprivileged account (``unprivileged=True``, root
only; else the test is skipped), may take ``/health`` requests and never
answer them (``silent=True``, as a busy or hung gateway does) and may record
every request it receives, so that a test can tell what reached it::

    from support.listeners import listeners  # noqa: F401  (in a conftest)

    def test_x(listeners):
        proc = listeners.start(port, unprivileged=True, record=True)
        ...
        assert b"secret" not in listeners.received(proc)
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

import pytest

from support.ports import kill_and_reap, wait_listening
from support.unprivileged import interpreter as unprivileged_interpreter
from support.unprivileged import popen_args

GATEWAY_MODULE = "torvel_platform.mcp.gateway"

LISTENER = r"""
import getpass, json, os, signal, socket, sys
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
host = args[args.index("--host") + 1]
record = int(args[args.index("--record-fd") + 1]) if "--record-fd" in args else None
if "--ignore-term" in args:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
silent = "--silent" in args
held = []
# Unless plain, /health answers as the gateway does, for this process's account.
health = None
if "--plain" not in args:
    health = json.dumps({"status": "healthy", "owner": {
        "uid": os.getuid(), "user": getpass.getuser(), "home": os.environ.get("TORVEL_HOME", "")}}).encode()
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
s.listen(16)
while True:
    c, _ = s.accept()
    try:
        c.settimeout(2)
        request = c.recv(65536)
        if record is not None:
            os.write(record, request)
        if silent and request.startswith(b"GET /health "):
            held.append(c)  # taken, never answered
            continue
        if health is not None and request.startswith(b"GET /health "):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n%s" % (len(health), health))
        else:
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError:
        pass
    c.close()
"""


@pytest.fixture
def listeners():
    """``listeners.start(port, named=..., ignore_term=..., unprivileged=...,
    plain=..., silent=..., record=...)`` runs a child that answers ``GET /health`` as the gateway
    does (its own account as owner) and every other request with 404; with
    ``plain`` it answers 404 to everything; with ``silent`` it keeps every
    ``GET /health`` connection open and never answers it. With ``named`` its command line
    holds ``-m torvel_platform.mcp.gateway``. With ``unprivileged`` the child
    runs as the unprivileged account (root only; else the test is skipped).
    With ``record`` it writes what
    it receives to a file of the test, which ``listeners.received(proc)``
    reads. Every child is killed and reaped at teardown."""

    class Listeners:
        procs: list[subprocess.Popen] = []
        records: dict[int, object] = {}

        def start(self, port, *, host="127.0.0.1", named=True, ignore_term=False, unprivileged=False,
                  plain=False, silent=False, record=False):
            argv = [unprivileged_interpreter() if unprivileged else sys.executable, "-c", LISTENER]
            if named:
                argv += ["-m", GATEWAY_MODULE]
            argv += ["--port", str(port), "--host", host]
            if ignore_term:
                argv.append("--ignore-term")
            if plain:
                argv.append("--plain")
            if silent:
                argv.append("--silent")
            kwargs = {}
            log = None
            if record:
                # An open file handed down: the child writes to it whatever
                # account it runs as.
                log = tempfile.TemporaryFile()
                argv += ["--record-fd", str(log.fileno())]
                kwargs["pass_fds"] = (log.fileno(),)
            if unprivileged:
                argv, drop = popen_args(argv)
                kwargs.update(drop, cwd="/")
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
            self.procs.append(proc)
            if log is not None:
                self.records[proc.pid] = log
            wait_listening(host, port)
            return proc

        def received(self, proc) -> bytes:
            """Every byte that a recording child has received so far."""
            log = self.records[proc.pid]
            return os.pread(log.fileno(), os.fstat(log.fileno()).st_size, 0)

    ls = Listeners()
    ls.procs = []
    ls.records = {}
    yield ls
    for proc in ls.procs:
        kill_and_reap(proc)
    for log in ls.records.values():
        log.close()
