"""Fixtures of the agent tests: loopback chat servers and an environment
without the machine's language-model settings."""

from __future__ import annotations

from support.chat_servers import _clean_llm_env, chat_servers, ollama_server, openai_server  # noqa: F401
