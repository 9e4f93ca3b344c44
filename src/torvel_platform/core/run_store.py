"""Run folders of the per-run records (host side).

A run's folder is ``<product folder>/runs/<solver>/<timestamp>``.
"""

from __future__ import annotations

import os
from datetime import datetime, timezone
from pathlib import Path

RUNS_DIR_NAME = "runs"


def _check_component(value: str, what: str) -> None:
    seps = {os.sep, "/"} | ({os.altsep} if os.altsep else set())
    if not isinstance(value, str):
        raise TypeError(f"Argument '{what}' has incorrect type (expected str, got {type(value).__name__})")
    if any(sep in value for sep in seps) or ".." in value:
        raise ValueError(f"invalid {what} for a run folder: {value!r}")


def run_dir(folder, solver: str, timestamp: str | None = None) -> Path:
    """Create and return the folder of one run of ``solver`` under ``folder``.

    ``timestamp`` names the run (default: the current UTC time as
    YYYYMMDDTHHMMSSffffff). A solver name or timestamp that would leave the
    runs folder (a path separator, "..") is refused with ValueError.
    """
    _check_component(solver, "solver")
    if timestamp is None:
        timestamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%S%f")
    _check_component(timestamp, "timestamp")
    path = Path(folder) / RUNS_DIR_NAME / solver / timestamp
    path.mkdir(parents=True, exist_ok=True)
    return path
