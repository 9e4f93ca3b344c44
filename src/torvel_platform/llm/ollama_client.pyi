"""Ollama chat client and the records and error shared by the chat clients."""

from dataclasses import dataclass
from typing import Any

import ollama

from torvel_platform.llm.config import LLMConfig as LLMConfig

OLLAMA_DOWNLOAD_URL: str

class LLMUnavailableError(RuntimeError):
    """Raised when the LLM backend is unreachable or misconfigured."""

def _unavailable_from(e: BaseException, host: str) -> LLMUnavailableError: ...
@dataclass
class ToolCall:
    """Normalised tool call from LLM response."""

    name: str
    arguments: dict[str, Any]

@dataclass
class LLMResponse:
    """Normalised LLM response."""

    content: str
    tool_calls: list[ToolCall]

class OllamaClient:
    model: str
    base_url: str
    _client: ollama.Client
    _keep_alive: str
    def __init__(self, config: LLMConfig) -> None: ...
    @property
    def host(self) -> str: ...
    def chat(self, messages: list[dict[str, Any]], tools: list[dict[str, Any]] | None = None) -> LLMResponse: ...
    def generate(self, prompt: str, options: dict[str, Any] | None = None) -> dict[str, Any]: ...
    def list_models(self) -> list[str]: ...
    def health_check(self) -> None: ...
    @staticmethod
    def _ping_ollama(host: str, timeout: int = 5) -> bool: ...
