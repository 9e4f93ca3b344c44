"""Listener processes on a gateway port, always stopped at teardown.

The ``listeners`` fixture starts children that hold a port the way a gateway,
an older gateway or some other program would: ``GET /health`` answered as the
gateway answers it (the child's own account as owner), everything else 404.
A child started as the gateway (``named=True``, the default) runs as ``python
-m torvel_platform.mcp.gateway --port P --host H``, as the gateway's starter
writes it: a stand-in package of that name, first on the child's module path,
holds the listener. Other command lines (``launch=``) show what does not
count as the gateway. A child may run as the unprivileged account
(``unprivileged=True``, root only; else the test is skipped), may take
``/health`` requests and never answer them (``silent=True``, as a busy or hung
gateway does) and may record every request it receives, so that a test can
tell what reached it::

    from support.listeners import listeners  # noqa: F401  (in a conftest)

    def test_x(listeners):
        proc = listeners.start(port, unprivileged=True, record=True)
        ...
        assert b"secret" not in listeners.received(proc)
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from support.ports import kill_and_reap, wait_listening
from support.unprivileged import interpreter as unprivileged_interpreter
from support.unprivileged import popen_args, shared_temp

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
hold_all = "--hold-all" in args
reset_post = "--reset-post" in args
if "--exit-after" in args:
    import threading
    threading.Timer(float(args[args.index("--exit-after") + 1]), os._exit, (0,)).start()
if "--linger-on-term" in args:
    # On the terminate request the main thread exits by itself, while another
    # thread keeps the process, and its port, for that many seconds more.
    import ctypes, threading, time
    linger = float(args[args.index("--linger-on-term") + 1])

    def on_term(*_):
        threading.Thread(target=lambda: (time.sleep(linger), os._exit(0))).start()
        ctypes.CDLL(None).pthread_exit(None)

    signal.signal(signal.SIGTERM, on_term)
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
        if (silent and request.startswith(b"GET /health ")) or hold_all:
            held.append(c)  # taken, never answered
            continue
        if reset_post and request.startswith(b"POST "):
            # As a gateway that stops: the request is reset, the port freed.
            import struct
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            os._exit(0)
        if health is not None and request.startswith(b"GET /health "):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n%s" % (len(health), health))
        else:
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError:
        pass
    c.close()
"""


# How a child's command line reads, by ``launch``; SCRIPT is the listener's
# file, MODULE the gateway module's name, ARGS its own arguments.
LAUNCHES = {
    # as the gateway's starter writes it
    "module": ["-m", "MODULE", "ARGS"],
    # a plain script
    "script": ["SCRIPT", "ARGS"],
    # the module's name, but only as some program's arguments
    "script, module after": ["SCRIPT", "ARGS", "-m", "MODULE"],
    "code, module after": ["-c", "CODE", "-m", "MODULE", "ARGS"],
    # the option joined to the module's name
    "joined": ["-mMODULE", "ARGS"],
}


def _stand_in(folder: Path) -> Path:
    """The listener as a script and as a stand-in package of the gateway
    module's name, in a folder any account may read."""
    parts = GATEWAY_MODULE.split(".")
    for depth in range(1, len(parts)):
        package = folder.joinpath(*parts[:depth])
        package.mkdir()
        (package / "__init__.py").write_text("")
    folder.joinpath(*parts[:-1], parts[-1] + ".py").write_text(LISTENER)
    (folder / "listener.py").write_text(LISTENER)
    for path in (folder, *folder.rglob("*")):
        path.chmod(0o755 if path.is_dir() else 0o644)
    return folder


@pytest.fixture
def listeners():
    """``listeners.start(port, named=..., ignore_term=..., unprivileged=...,
    plain=..., silent=..., record=..., launch=..., hold_all=..., reset_post=..., exit_after=...,
    linger_on_term=...)`` runs a
    child that answers ``GET /health`` as the gateway
    does (its own account as owner) and every other request with 404; with
    ``plain`` it answers 404 to everything; with ``silent`` it keeps every
    ``GET /health`` connection open and never answers it, with ``hold_all``
    every connection. With ``reset_post`` it resets the first POST and ends,
    as a gateway stopped during a call; with ``exit_after`` it ends that many
    seconds after it started; with ``linger_on_term`` its main thread exits
    on the terminate request, and the process (with its port) ends that many
    seconds later. With ``named`` it
    is started as the gateway, ``python -m torvel_platform.mcp.gateway ...``;
    without, as ``python listener.py ...``; ``launch`` names another form of
    LAUNCHES. With ``unprivileged`` the child
    runs as the unprivileged account (root only; else the test is skipped).
    With ``record`` it writes what
    it receives to a file of the test, which ``listeners.received(proc)``
    reads. Every child is killed and reaped at teardown."""

    class Listeners:
        procs: list[subprocess.Popen] = []
        records: dict[int, object] = {}
        folder: Path | None = None

        def start(self, port, *, host="127.0.0.1", named=True, ignore_term=False, unprivileged=False,
                  plain=False, silent=False, record=False, launch=None, hold_all=False, reset_post=False,
                  exit_after=None, linger_on_term=None):
            if self.folder is None:
                # Where the unprivileged account reads it, too.
                self.folder = _stand_in(Path(tempfile.mkdtemp(prefix="torvel-listener-", dir=shared_temp())))
            args = ["--port", str(port), "--host", host]
            if ignore_term:
                args.append("--ignore-term")
            if plain:
                args.append("--plain")
            if silent:
                args.append("--silent")
            if hold_all:
                args.append("--hold-all")
            if reset_post:
                args.append("--reset-post")
            if exit_after is not None:
                args += ["--exit-after", str(exit_after)]
            if linger_on_term is not None:
                args += ["--linger-on-term", str(linger_on_term)]
            kwargs = {}
            log = None
            if record:
                # An open file handed down: the child writes to it whatever
                # account it runs as.
                log = tempfile.TemporaryFile()
                args += ["--record-fd", str(log.fileno())]
                kwargs["pass_fds"] = (log.fileno(),)
            fill = {"SCRIPT": [str(self.folder / "listener.py")], "CODE": [LISTENER], "MODULE": [GATEWAY_MODULE],
                    "-mMODULE": ["-m" + GATEWAY_MODULE], "ARGS": args}
            form = LAUNCHES[launch or ("module" if named else "script")]
            argv = [unprivileged_interpreter() if unprivileged else sys.executable]
            argv += [part for item in form for part in fill.get(item, [item])]
            # The stand-in package comes first on the module path.
            path = os.environ.get("PYTHONPATH")
            env = dict(os.environ, PYTHONPATH=str(self.folder) + (os.pathsep + path if path else ""))
            if unprivileged:
                argv, drop = popen_args(argv)
                kwargs.update(drop, cwd="/")
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                    **kwargs)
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
    ls.folder = None
    yield ls
    for proc in ls.procs:
        kill_and_reap(proc)
    for log in ls.records.values():
        log.close()
    if ls.folder is not None:
        shutil.rmtree(ls.folder, ignore_errors=True)
