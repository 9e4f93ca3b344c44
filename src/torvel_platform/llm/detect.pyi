"""Detection of local inference servers (vLLM, llama.cpp) on their default addresses."""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

_NAMED: tuple[str, ...]
_PORTS: dict[str, str]
DISPLAY: dict[str, str]

@dataclass(frozen=True)
class Detected:
    """A server found listening on one of the known ports."""

    provider: str
    url: str
    models: tuple[Any, ...] = ()

def detect_local_servers(probe: Callable[[str], tuple[object, tuple[str, ...]]] | None = None) -> list[Detected]: ...
def _default_probe(url: str) -> tuple[bool, tuple[str, ...]]: ...
