"""Image pull reading a container client that never ends its line.

A fake `docker` first on PATH writes 4 MiB, then 32 MiB of output without a
single line break and exits 0; `pull_image` reads it on a pseudo-terminal (and
once more through a pipe, the mode of hosts without one). Reading the output
must cost time in proportion to its size: the 4 MiB run is the floor, and the
32 MiB run may take at most 10 times as long (8 is linear).

The output is written twice: once as letters, which only the line splitting
reads, and once as one line made only of digits and ended by a line break,
which both readers hand whole to the progress table (a run of digits is where
a byte pair such as "12MB/45MB" would begin).
"""

from __future__ import annotations

import os
import shutil
import stat
import sys
import tempfile
import time
from pathlib import Path

from torvel_platform.core import container_tools as ct

TARGET = 10.0
ROUNDS = 3
MiB = 1 << 20

FAKE = f"""#!{sys.executable}
import os, sys
size = int(os.environ["FAKE_PULL_BYTES"])
fill = os.environ["FAKE_PULL_FILL"].encode()
chunk = fill * 65536
out = sys.stdout.buffer
while size > 0:
    out.write(chunk[:size])
    size -= len(chunk)
out.write(os.environ["FAKE_PULL_END"].encode())
out.flush()
"""


# Output kinds: (label, filling byte, what ends the output).
KINDS = [("letters, no line break", "x", ""), ("digits, one line", "7", "\n")]


def timed_pull(size: int) -> float:
    os.environ["FAKE_PULL_BYTES"] = str(size)
    seen = []
    t0 = time.perf_counter()
    result = ct.pull_image("bench/image:1", timeout=600, on_progress=seen.append)
    elapsed = time.perf_counter() - t0
    assert result.ok, result
    return elapsed


def best_of(size: int) -> float:
    return min(timed_pull(size) for _ in range(ROUNDS))


def main() -> int:
    scratch = Path(tempfile.mkdtemp(prefix="torvel-bench-"))
    try:
        docker = scratch / "docker"
        docker.write_text(FAKE)
        docker.chmod(docker.stat().st_mode | stat.S_IXUSR)
        os.environ["PATH"] = f"{scratch}{os.pathsep}{os.environ.get('PATH', '')}"
        # No registry to ask: the pull goes ahead without extra flags.
        ct.resolve_pull = lambda image: ([], None)

        modes = [("pseudo-terminal", True), ("pipe", False)] if ct._HAVE_PTY else [("pipe", False)]
        for kind, fill, end in KINDS:
            os.environ["FAKE_PULL_FILL"] = fill
            os.environ["FAKE_PULL_END"] = end
            for label, pty in modes:
                ct._HAVE_PTY = pty
                small = best_of(4 * MiB)
                large = best_of(32 * MiB)
                ratio = large / small
                print(f"pull output of {kind} ({label}): 4 MiB {small * 1e3:.0f} ms; "
                      f"32 MiB {large * 1e3:.0f} ms; ratio {ratio:.2f}x (target <= {TARGET:.0f}x, linear 8x) "
                      f"{'OK' if ratio <= TARGET else 'ABOVE TARGET'}")
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
