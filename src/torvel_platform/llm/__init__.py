"""Language-model access.

``get_client`` is the package's one way to the configured chat client: it asks
for consent before a prompt may leave the machine, then builds the client. The
client modules (and with them the ``ollama`` library) are imported only when
``get_client`` is called.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

if TYPE_CHECKING:
    from .config import LLMConfig
    from .ollama_client import LLMResponse

__all__ = ["LLMClient", "get_client", "OPENAI_COMPATIBLE_PROVIDERS"]

# Providers served through the OpenAI-compatible client; "ollama" has its own.
OPENAI_COMPATIBLE_PROVIDERS = ("openai", "vllm", "llamacpp")


@runtime_checkable
class LLMClient(Protocol):
    """The members that every chat client offers."""

    # Read-only here: the Ollama client's model is always text, the
    # OpenAI-compatible client's may be None when none is configured.
    @property
    def model(self) -> str | None:
        ...

    @property
    def base_url(self) -> str:
        ...

    @property
    def host(self) -> str:
        """The base address without its scheme, for display."""
        ...

    def chat(self, messages: list[dict[str, Any]], tools: list[dict[str, Any]] | None = None) -> LLMResponse:
        ...

    def generate(self, prompt: str, options: dict[str, Any] | None = None) -> dict[str, Any]:
        ...

    def list_models(self) -> list[str]:
        ...

    def health_check(self) -> None:
        ...


def get_client(feature: str = "chat", *, interactive: bool | None = None,
               config: LLMConfig | None = None) -> LLMClient:
    """The configured chat client, built only once the endpoint may be used.

    ``config`` defaults to ``LLMConfig.from_env()``. A configuration without
    a provider the package knows, an endpoint or a model is refused with
    ``LLMUnavailableError`` before anything else. A remote endpoint needs
    consent (``TORVEL_LLM_EGRESS`` or a confirmation at the terminal), asked
    afresh on every call; without it ``LLMUnavailableError`` is raised with the
    refusal as its text, and no client is built.
    """
    from .config import LLMConfig
    from .egress import confirm_egress
    from .ollama_client import LLMUnavailableError

    if config is None:
        config = LLMConfig.from_env()
    provider = config.provider
    if provider != "ollama" and provider not in OPENAI_COMPATIBLE_PROVIDERS:
        raise LLMUnavailableError(
            f"unknown LLM provider {provider!r}\n"
            "   Set TORVEL_LLM_PROVIDER to ollama, openai, vllm or llamacpp.")
    if not config.base_url:
        raise LLMUnavailableError(
            f"no endpoint is set for the {provider} provider\n"
            "   Set TORVEL_LLM_URL=<the endpoint's base address>")
    model = config.model
    if model is None or (isinstance(model, str) and not model.strip()):
        raise LLMUnavailableError(
            f"no model is set for the {provider} endpoint at {config.base_url}\n"
            "   Set TORVEL_MODEL=<a model this endpoint serves>")

    ok, message = confirm_egress(config.base_url, feature, interactive=interactive)
    if not ok:
        raise LLMUnavailableError(message)

    if provider == "ollama":
        from .ollama_client import OllamaClient
        return OllamaClient(config)
    from .openai_client import OpenAIClient
    return OpenAIClient(config)
