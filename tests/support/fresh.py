"""Run a snippet in a fresh interpreter (for rules fixed at import time)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap


def run_snippet(code: str, env: dict | None = None, unset: tuple[str, ...] = (), cwd=None,
                timeout: float = 120) -> subprocess.CompletedProcess:
    """Run ``code`` with ``sys.executable``; ``env`` adds to (and ``unset``
    removes from) the current environment. Raises when the snippet fails."""
    full_env = dict(os.environ)
    for key in unset:
        full_env.pop(key, None)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env, cwd=cwd, capture_output=True, text=True, timeout=timeout,
    )
    if proc.returncode != 0:
        raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
