"""A child process that floods a port with connections that never finish
their request head, for the tests of a gateway under such a flood.

Run as a program, this file is that child:

    python flood.py PORT COUNT WATCH_S [--silent]
        raises its own soft limit of open files to the hard one, opens COUNT
        connections to 127.0.0.1:PORT, each sending the start of a request
        head and never the rest (with --silent: nothing at all), and prints
        {"opened": COUNT} once all are open. Then it watches them, for WATCH_S seconds at most or until the
        server has closed every one, reading what the server sends, and
        prints {"answers": {status line: connections}, "closed_after":
        [seconds from its opening to the server's close, for each one the
        server closed], "open": connections still open}. It then holds what
        is still open until its standard input ends.

    python flood.py --bursts PORT BURST INTERVAL_S DURATION_S HOLD_S
        every INTERVAL_S seconds for DURATION_S seconds, starts BURST
        connections to 127.0.0.1:PORT at once (without waiting for them to be
        accepted), sends nothing on them, and closes each burst HOLD_S
        seconds after it was started; then prints {"started": connections
        started, "failed": those the system refused to start}.

On the test side, ``flood(port, count, watch_s)`` starts it as the test's own
account, or as the unprivileged one with ``account=`` (an ``Unprivileged``
that drops, from the ``other_account`` fixture); it is always ended at the
exit of the ``with`` block::

    with flood(gw.port, 1100, 5.0, account=other_account) as child:
        assert child.opened() == 1100
        ...
        report = child.report()
"""

from __future__ import annotations

import contextlib
import json
import os
import select
import socket
import subprocess
import sys
import time
from pathlib import Path

PROGRAM = Path(__file__).resolve()
# The start of a request head: no blank line ever ends it.
PARTIAL_HEAD = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
READ_TIMEOUT_S = 60.0


# ---------------------------------------------------------------- the test side


class FloodChild:
    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        # What the child has written beyond the lines read so far. Its output
        # is read from the descriptor, so that a line that arrived together
        # with the one before is not left unseen in a reader's buffer.
        self._pending = b""

    def _line(self, timeout: float) -> dict:
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            ready = left > 0 and select.select([fd], [], [], left)[0]
            chunk = os.read(fd, 65536) if ready else b""
            if not chunk:
                self.stop()
                err = self.proc.stderr.read() if self.proc.stderr else ""
                raise AssertionError(f"the flood child said nothing within {timeout} s: {err}")
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return json.loads(line)

    def opened(self, timeout: float = READ_TIMEOUT_S) -> int:
        """How many connections the child opened (once all are open)."""
        return self._line(timeout)["opened"]

    def report(self, timeout: float = READ_TIMEOUT_S) -> dict:
        """What the server did with them (once the watch is over)."""
        return self._line(timeout)

    def stop(self) -> None:
        from support.ports import kill_and_reap

        kill_and_reap(self.proc, group=True)


@contextlib.contextmanager
def flood(port: int, count: int, watch_s: float, *, account=None, silent: bool = False):
    argv = [str(PROGRAM), str(port), str(count), str(watch_s), *(["--silent"] if silent else [])]
    pipes = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if account is None:
        proc = subprocess.Popen([sys.executable, *argv], start_new_session=True, **pipes)
    else:
        proc = account.popen(*argv, **pipes)
    child = FloodChild(proc)
    try:
        yield child
    finally:
        child.stop()


@contextlib.contextmanager
def bursts(port: int, burst: int, interval_s: float, duration_s: float, *, account, hold_s: float = 1.0):
    """The burst flood above, as the unprivileged ``account``, in the
    background; ``child.report()`` waits for its end. Always ended at the exit
    of the ``with`` block."""
    argv = [str(PROGRAM), "--bursts", str(port), str(burst), str(interval_s), str(duration_s), str(hold_s)]
    proc = account.popen(*argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    child = FloodChild(proc)
    try:
        yield child
    finally:
        child.stop()


# ---------------------------------------------------------------- the child


def _bursts(port: int, burst: int, interval_s: float, duration_s: float, hold_s: float) -> int:
    _raise_own_limit()
    held: list[tuple[float, list[socket.socket]]] = []
    started = failed = 0
    begin = time.monotonic()
    end = begin + duration_s
    due = begin
    # Bounded by the clock, not by a count of bursts: on a loaded machine a
    # burst may take longer than its interval, and the flood still ends in
    # time (with fewer bursts).
    while time.monotonic() < end:
        now = time.monotonic()
        while held and held[0][0] <= now:
            for s in held.pop(0)[1]:
                s.close()
        batch = []
        for _ in range(burst):
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
            except OSError:
                failed += 1
                continue
            batch.append(s)
            started += 1
        held.append((now + hold_s, batch))
        due = max(due + interval_s, time.monotonic())
        time.sleep(max(0.0, min(due, end) - time.monotonic()))
    for _, batch in held:
        for s in batch:
            s.close()
    print(json.dumps({"started": started, "failed": failed}), flush=True)
    return 0


def _raise_own_limit() -> None:
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main(argv: list[str]) -> int:
    if argv[:1] == ["--bursts"]:
        return _bursts(int(argv[1]), int(argv[2]), float(argv[3]), float(argv[4]), float(argv[5]))
    port, count, watch_s = int(argv[0]), int(argv[1]), float(argv[2])
    silent = "--silent" in argv[3:]
    _raise_own_limit()
    opened_at: dict[socket.socket, float] = {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if not silent:
            s.sendall(PARTIAL_HEAD)
        s.setblocking(False)
        opened_at[s] = time.monotonic()
    print(json.dumps({"opened": len(opened_at)}), flush=True)

    answers: dict[str, int] = {}
    received: dict[socket.socket, bytes] = {s: b"" for s in opened_at}
    closed_after: list[float] = []
    live = set(opened_at)
    poller = select.poll()
    by_fd = {s.fileno(): s for s in live}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + watch_s
    while live and time.monotonic() < deadline:
        for fd, _ in poller.poll(max(0.0, deadline - time.monotonic()) * 1000):
            s = by_fd[fd]
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:  # a reset: closed as well
                data = b""
            if data:
                received[s] += data
                continue
            closed_after.append(time.monotonic() - opened_at[s])
            poller.unregister(fd)
            live.discard(s)
    for s, data in received.items():
        line = data.split(b"\r\n", 1)[0].decode("latin-1") if data else ""
        answers[line] = answers.get(line, 0) + 1
    print(json.dumps({"answers": answers, "closed_after": closed_after, "open": len(live)}), flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
