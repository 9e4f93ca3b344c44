"""Language-model settings of the host."""

from __future__ import annotations

# Where each local inference server listens when it is started with its own
# defaults: scheme, host and port, without a trailing "/" or a "/v1" path.
PROVIDER_DEFAULT_URLS: dict[str, str] = {
    "ollama": "http://localhost:11434",
    "vllm": "http://localhost:8000",
    "llamacpp": "http://localhost:8080",
}
