"""Run folders of the per-run records (host side).

A run's folder is ``<product folder>/runs/<solver>/<timestamp>``. The
products folder that holds the product folder is walked from the root and
judged, and each folder of a run is made through the folder above it, never
through a link: a folder that another account owns or may write, or a link
in the way, is refused with PermissionError naming the folder and its mend,
and nothing is made below it.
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
    runs folder (a path separator, "..") is refused with ValueError; a
    folder on the way that is not the account's alone with PermissionError.
    """
    _check_component(solver, "solver")
    if timestamp is None:
        timestamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%S%f")
    _check_component(timestamp, "timestamp")
    from torvel_platform.core.gateway_control import _product_folders

    path = Path(folder) / RUNS_DIR_NAME / solver / timestamp
    made = _product_folders(folder, [RUNS_DIR_NAME, solver, timestamp], purpose="record", make=True)
    if made["status"] == "error":
        raise PermissionError(made["error"])
    return path


def check_run_dir(folder, solver: str) -> bool:
    """Judge, making nothing, what ``run_dir`` would record a run of
    ``solver`` in: the product folder ``folder`` with the way to it, and its
    runs folders of that solver that are there. An unfit folder raises
    PermissionError naming it and its mend; False when there is no product
    folder, True otherwise."""
    from torvel_platform.core.gateway_control import _product_folders

    names = [RUNS_DIR_NAME]
    try:
        _check_component(solver, "solver")
        names.append(solver)
    except ValueError:  # run_dir refuses it in its turn
        pass
    judged = _product_folders(folder, names, purpose="record", make=False)
    if judged["status"] == "error":
        raise PermissionError(judged["error"])
    return judged["status"] != "missing"
