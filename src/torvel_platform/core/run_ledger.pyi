"""Per-run record layers and the local time and zone naming of stored times."""

from datetime import datetime, timezone
from pathlib import Path
from typing import Any

UTC: timezone

def local_iso(ts_utc: datetime) -> str: ...
def local_zone_name(ts_utc: datetime | None = None) -> str: ...
def write_run_record(
    usda_path: str | Path,
    result: dict[str, Any],
    domain: str,
    solver: str,
    provenance: dict[str, Any] | None = None,
    assumptions: dict[str, dict[str, Any]] | None = None,
    parameters: dict[str, Any] | None = None,
    timestamp: datetime | None = None,
) -> dict[str, Any]: ...
def _make_run_id(manoeuvre: str, ts_utc: datetime) -> str: ...
