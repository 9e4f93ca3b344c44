"""Run a snippet in a fresh interpreter (for rules fixed at import time)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap


def run_snippet(code: str, env: dict | None = None, unset: tuple[str, ...] = (), cwd=None,
                timeout: float = 120, args: tuple[str, ...] | list[str] = ()) -> subprocess.CompletedProcess:
    """Run ``code`` with ``sys.executable`` (``args`` in its ``sys.argv[1:]``);
    ``env`` adds to (and ``unset`` removes from) the current environment.
    Raises when the snippet fails."""
    full_env = dict(os.environ)
    for key in unset:
        full_env.pop(key, None)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=full_env, cwd=cwd, capture_output=True, text=True, timeout=timeout,
    )
    if proc.returncode != 0:
        raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


_MEMORY_BOUND = """
import resource
{setup}

def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

limit = kib("VmSize") * 1024 + 512 * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
peak = kib("VmHWM")
try:
    {call}
    print("returned")
except ValueError as exc:
    print("ValueError:", exc)
except MemoryError:
    print("MemoryError")
print(kib("VmHWM") - peak)
"""


def run_memory_bounded(setup: str, call: str, timeout: float = 60) -> list[str]:
    """Run ``setup`` (unindented lines), then the one-line expression ``call``
    in a fresh interpreter whose address space is held to what it uses after
    ``setup`` plus 512 MiB. Returns the two lines it prints: how the call
    ended ("returned", "ValueError: <message>" or "MemoryError"), then by how
    much its peak resident size grew (KiB)."""
    code = _MEMORY_BOUND.format(setup=textwrap.dedent(setup), call=call)
    return run_snippet(code, timeout=timeout).stdout.splitlines()
