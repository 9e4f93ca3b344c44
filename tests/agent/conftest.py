"""Fixtures of the agent tests: loopback chat servers and an environment
without the machine's language-model settings."""

from __future__ import annotations

import pytest

from support.chat_servers import chat_servers, ollama_server, openai_server  # noqa: F401


@pytest.fixture(autouse=True)
def _clean_llm_env(monkeypatch):
    for var in ("OLLAMA_HOST", "OLLAMA_API_KEY", "TORVEL_OLLAMA_KEEP_ALIVE", "TORVEL_LLM_PROVIDER",
                "TORVEL_LLM_URL", "TORVEL_OLLAMA_URL", "TORVEL_MODEL", "TORVEL_LLM_API_KEY",
                "TORVEL_LLM_EGRESS", "TORVEL_LLM_DETECT", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(var, raising=False)
