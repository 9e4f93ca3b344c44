"""HMAC certificates of solver registrations, signed with a per-user secret."""

from pathlib import Path
from typing import Any

from torvel_platform.core.paths import TORVEL_HOME as TORVEL_HOME

_SIGNING_SECRET_PATH: Path
_SIGNING_SECRET_LENGTH: int

def _load_or_create_secret() -> bytes: ...
def sign_solver_cert(
    alias: str, image: str, image_digest: str, scope: dict[str, Any] | None = None
) -> dict[str, str]: ...
def verify_solver_cert(record: dict[str, Any]) -> str: ...
