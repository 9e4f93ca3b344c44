"""Chat client for any OpenAI-compatible chat-completions endpoint."""

from typing import Any

from torvel_platform.llm.config import LLMConfig as LLMConfig
from torvel_platform.llm.ollama_client import (
    LLMResponse as LLMResponse,
    LLMUnavailableError as LLMUnavailableError,
    ToolCall as ToolCall,
)

__all__ = ["OpenAIClient"]

_REQUEST_TIMEOUT_S: float
_MODELS_TIMEOUT_S: float

class OpenAIClient:
    model: str | None
    base_url: str
    api_key: str | None
    def __init__(self, config: LLMConfig) -> None: ...
    @property
    def host(self) -> str: ...
    def _headers(self) -> dict[str, str]: ...
    def _endpoint(self) -> str: ...
    def chat(self, messages: list[dict[str, Any]], tools: list[dict[str, Any]] | None = None) -> LLMResponse: ...
    def generate(self, prompt: str, options: dict[str, Any] | None = None) -> dict[str, Any]: ...
    def _unavailable(self, exc: Exception) -> LLMUnavailableError: ...
    def list_models(self) -> list[str]: ...
    def health_check(self) -> None: ...
