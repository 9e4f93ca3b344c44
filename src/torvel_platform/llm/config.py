"""Language-model settings, as the host builds them for a chat client."""

from __future__ import annotations

import os
from dataclasses import dataclass

# Where each local inference server listens when it is started with its own
# defaults: scheme, host and port, without a trailing "/" or a "/v1" path.
PROVIDER_DEFAULT_URLS: dict[str, str] = {
    "ollama": "http://localhost:11434",
    "vllm": "http://localhost:8000",
    "llamacpp": "http://localhost:8080",
}


def _env(name: str) -> str:
    """The variable's value trimmed; "" when it is unset or blank."""
    return os.environ.get(name, "").strip()


@dataclass
class LLMConfig:
    """Which backend to talk to, with which model, where, and with which key."""

    provider: str = "ollama"
    model: str = ""
    base_url: str = "http://localhost:11434"
    api_key: str | None = None

    @classmethod
    def from_env(cls) -> LLMConfig:
        """The settings from the environment.

        TORVEL_LLM_PROVIDER ("ollama" by default; "openai", "vllm" and
        "llamacpp" use the OpenAI-compatible client), TORVEL_LLM_URL (for
        Ollama also TORVEL_OLLAMA_URL; else the provider's default address),
        TORVEL_MODEL and TORVEL_LLM_API_KEY.
        """
        provider = _env("TORVEL_LLM_PROVIDER").lower() or "ollama"
        base_url = _env("TORVEL_LLM_URL")
        if not base_url and provider == "ollama":
            base_url = _env("TORVEL_OLLAMA_URL")
        if not base_url:
            base_url = PROVIDER_DEFAULT_URLS.get(provider, "")
        return cls(provider=provider, model=_env("TORVEL_MODEL"), base_url=base_url,
                   api_key=_env("TORVEL_LLM_API_KEY") or None)
