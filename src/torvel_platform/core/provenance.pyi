"""Provenance records of solver runs: canonical JSON, hashing and run fingerprints."""

from pathlib import Path
from typing import Any

from torvel_platform.core.run_ledger import local_iso as local_iso, local_zone_name as local_zone_name

# Canonical JSON and hashing
def _canonical_json(obj: Any) -> str: ...
def _canonicalise(obj: Any) -> Any: ...
def _emit(obj: Any) -> str: ...
def _sha256(data: bytes) -> str: ...
def _sha256_file(path: Path) -> str | None: ...

# Provenance record and run fingerprint
def build_provenance_record(
    image: str,
    case_yaml: str,
    geometry_files: list[Path] | None = None,
    *,
    parameters: dict[str, Any] | None = None,
    solver_version: str = "",
    solver_cert: str = "missing",
    mesh_cache: str = "none",
    attribution: dict[str, Any] | None = None,
) -> dict[str, Any]: ...
def compute_run_fingerprint(
    *,
    image_digest: str | None = None,
    solver_version: str = "",
    solver_cert: str = "",
    case_yaml: str = "",
    parameters: dict[str, Any] | None = None,
    geometry_hash: str | None = None,
    mesh_cache: str = "none",
) -> str: ...
def with_attribution(
    provenance: dict[str, Any] | None,
    attribution: dict[str, Any] | None,
    *,
    image: str = "",
    case_yaml: str = "",
) -> dict[str, Any]: ...
def get_image_digest(image: str) -> str | None: ...
