"""Certification of a design release against a regulation text with a language model."""

import re
from typing import Any, Protocol, type_check_only

@type_check_only
class _Reply(Protocol):
    @property
    def content(self) -> str: ...

@type_check_only
class _ChatClient(Protocol):
    # Any object whose chat takes the message list by position.
    def chat(self, messages: list[dict[str, Any]], /) -> _Reply: ...

class CertificationError(ValueError):
    """The check could not be made, or its answer could not be read."""

VERDICTS: tuple[str, str, str]
_SYSTEM: str
_FENCE: re.Pattern[str]

def release_facts(release: dict[str, Any]) -> dict[str, Any]: ...
def check_release(
    release: dict[str, Any], regulation_text: str, *, client: _ChatClient | None = None
) -> dict[str, Any]: ...
def _ask(client: _ChatClient | None, facts: dict[str, Any], regulation_text: str) -> list[dict[str, str]]: ...
def _parse(content: str) -> list[dict[str, str]]: ...
def render_certification(report: dict[str, Any]) -> str: ...
