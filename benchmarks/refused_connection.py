"""The gateway's CPU time per connection it refuses, and whether it grows
with the machine's sockets.

Starts the real gateway on a free loopback port and, as another account
(uid 65534), connects to it COUNT times one after another: each connection
sends the start of a request head and reads the refusal until the gateway
closes. The gateway's CPU time (user and system, from /proc/<pid>/stat) over
those connections, divided by COUNT, is its cost per refused connection
(best of 3). Measured twice in the same run: with the socket tables the
machine has (the floor), then with 8,000 more rows in them (4,000 connected
loopback pairs held open by this process). Prints both, and the ratio (target: near 1, at most
1.5x). Needs Linux and root (to start the other account's client); prints
why it is skipped otherwise.

    python benchmarks/refused_connection.py [COUNT]
"""

from __future__ import annotations

import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

COUNT = 2000
ROUNDS = 3
EXTRA_PAIRS = 4000
TARGET = 1.5
REPO = Path(__file__).resolve().parents[1]
PARTIAL_HEAD = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"


# ---------------------------------------------------------------- the other account's client


def connect_one_by_one(port: int, count: int) -> int:
    """Connects ``count`` times, one after another; each connection sends the
    start of a head and reads until the server closes. Prints how many got
    the 401."""
    refused = 0
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            try:
                sock.sendall(PARTIAL_HEAD)
            except OSError:  # closed already: the answer is read below
                pass
            answer = b""
            try:
                while chunk := sock.recv(4096):
                    answer += chunk
            except OSError:
                pass
            refused += answer.startswith(b"HTTP/1.1 401 ")
    print(refused, flush=True)
    return 0


# ---------------------------------------------------------------- the measurement


def cpu_seconds(pid: int) -> float:
    """User and system time of the process so far."""
    with open(f"/proc/{pid}/stat") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def table_rows() -> int:
    rows = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as fh:
                rows += sum(1 for _ in fh) - 1
        except OSError:
            pass
    return rows


def per_refusal(gw, account, count: int) -> float:
    """The gateway's CPU seconds per connection of the other account."""
    from support.unprivileged import child_env, interpreter, popen_args

    argv, extra = popen_args([interpreter(), str(Path(__file__).resolve()), "--connect", str(gw.port), str(count)])
    before = cpu_seconds(gw.pid)
    done = subprocess.run(argv, env=child_env(account.folder), cwd=account.folder, capture_output=True, text=True,
                          timeout=600, **extra)
    used = cpu_seconds(gw.pid) - before
    if done.returncode != 0 or done.stdout.strip() != str(count):
        raise SystemExit(f"the other account's client failed ({done.returncode}): {done.stdout}{done.stderr}")
    return used / count


def held_pairs(count: int) -> list[socket.socket]:
    """``count`` connected loopback pairs (two rows each in the tables)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * count + 256
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(wanted, soft), max(wanted, hard)))
    listener = socket.create_server(("127.0.0.1", 0), backlog=count)
    port = listener.getsockname()[1]
    held = []
    try:
        for _ in range(count):
            held.append(socket.create_connection(("127.0.0.1", port)))
            held.append(listener.accept()[0])
    finally:
        listener.close()
    return held


def main(argv: list[str]) -> int:
    if argv[:1] == ["--connect"]:
        return connect_one_by_one(int(argv[1]), int(argv[2]))
    count = int(argv[0]) if argv else COUNT
    if not sys.platform.startswith("linux"):
        print("skipped: the refusal of another account's connection is measured on Linux only")
        return 0
    if os.geteuid() != 0:
        print("skipped: starting a client of another account (uid 65534) needs root")
        return 0

    scratch = Path(tempfile.mkdtemp(prefix="torvel-bench-"))
    os.environ["TORVEL_HOME"] = str(scratch / "home")
    os.environ.pop("TORVEL_GATEWAY_HOST", None)
    sys.path.insert(0, str(REPO / "tests"))
    import pytest

    from support.gateway import start_gateway
    from support.unprivileged import _in_child_scratch

    gw = None
    try:
        with _in_child_scratch() as account:
            gw = start_gateway(log_dir=scratch / "logs")
            per_refusal(gw, account, 50)  # warm-up
            floor_rows = table_rows()
            floor = min(per_refusal(gw, account, count) for _ in range(ROUNDS))
            held = held_pairs(EXTRA_PAIRS)
            try:
                more_rows = table_rows()
                ours = min(per_refusal(gw, account, count) for _ in range(ROUNDS))
            finally:
                for sock in held:
                    sock.close()
    except pytest.skip.Exception as exc:
        print(f"skipped: {exc}")
        return 0
    finally:
        if gw is not None:
            gw.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"gateway CPU per refused connection, {floor_rows} socket table rows: {floor * 1e6:8.1f} us "
          f"(floor; best of {ROUNDS} x {count} connections)")
    print(f"gateway CPU per refused connection, {more_rows} socket table rows: {ours * 1e6:8.1f} us")
    print(f"ratio: {ours / floor:.2f}x (target <= {TARGET}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
