"""Fixtures of the chat-client tests: loopback chat servers and an
environment without the Ollama library's own settings."""

from __future__ import annotations

import time

import pytest

from support.chat_servers import chat_servers, ollama_server, openai_server  # noqa: F401


@pytest.fixture(autouse=True)
def _clean_llm_env(monkeypatch):
    # The ollama library reads these when a client is built.
    for var in ("OLLAMA_HOST", "OLLAMA_API_KEY", "TORVEL_OLLAMA_KEEP_ALIVE", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(var, raising=False)


@pytest.fixture
def pauses(monkeypatch) -> list:
    """time.sleep recorded, not waited."""
    calls: list = []
    monkeypatch.setattr(time, "sleep", calls.append)
    return calls
