"""Language-model settings, as the host builds them for a chat client."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class LLMConfig:
    """Which backend to talk to, with which model, where, and with which key."""

    provider: str = "ollama"
    model: str = ""
    base_url: str = "http://localhost:11434"
    api_key: str | None = None
