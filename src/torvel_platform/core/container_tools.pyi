"""Container images: architectures, pulls with a stall watchdog, files read out of an image."""

import re
from dataclasses import dataclass
from collections.abc import Callable
from types import ModuleType
from typing import ClassVar

_LAYER_LINE: re.Pattern[str]
_ANSI: re.Pattern[str]
_HAVE_PTY: bool
pty: ModuleType | None
_CREDENTIAL_ERROR_MARKERS: tuple[str, str, str]

def host_machine_arch() -> str: ...
def local_image_arch(image: str) -> str | None: ...
def platform_flags_for_local_image(image: str) -> list[str]: ...
def registry_linux_architectures(image: str) -> set[str]: ...
def resolve_pull(image: str) -> tuple[list[str], str | None]: ...
def docker_cat(image: str, path: str, timeout: int = 15) -> str | None: ...
def credential_helper_hint(stderr: str) -> str | None: ...
def _pull_percent(line: str) -> float | None: ...

class _LayerProgress:
    _SCALE: ClassVar[dict[str, float]]
    _BYTES: ClassVar[re.Pattern[str]]
    _layers: dict[str, list[float]]
    _shown: float
    def __init__(self) -> None: ...
    def feed(self, line: str) -> float | None: ...

def _strip_ansi(text: str) -> str: ...
def pull_image(
    image: str, *, timeout: int = 900, on_progress: Callable[[float], object] | None = None, echo: bool = False
) -> PullResult: ...

@dataclass(frozen=True)
class PullResult:
    """The outcome of one image pull, with the reason when it failed."""

    ok: bool
    detail: str = ""
