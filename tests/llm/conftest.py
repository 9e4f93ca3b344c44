"""Fixtures of the chat-client tests: loopback chat servers and an
environment without the machine's language-model settings."""

from __future__ import annotations

import time

import pytest

from support.chat_servers import _clean_llm_env, chat_servers, ollama_server, openai_server  # noqa: F401


@pytest.fixture
def pauses(monkeypatch) -> list:
    """time.sleep recorded, not waited."""
    calls: list = []
    monkeypatch.setattr(time, "sleep", calls.append)
    return calls
