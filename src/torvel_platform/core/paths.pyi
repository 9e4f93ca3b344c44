"""Home folder of the platform and the installed-version marker."""

from pathlib import Path

TORVEL_HOME: Path
_TORVEL_VERSION_FILE: Path

def _resolve() -> Path: ...
def check_version_upgrade() -> bool: ...
def relative_path(path: Path, root: Path | str | None = None) -> Path: ...
