"""Language-model settings from the environment, and what importing the
package loads."""

from __future__ import annotations

import pytest

from support.fresh import run_snippet
from torvel_platform.llm import egress
from torvel_platform.llm.config import PROVIDER_DEFAULT_URLS, LLMConfig


@pytest.mark.parametrize("env, expected", [
    ({}, ("ollama", "", PROVIDER_DEFAULT_URLS["ollama"], None)),
    ({"TORVEL_OLLAMA_URL": "http://gpu:11434"}, ("ollama", "", "http://gpu:11434", None)),
    ({"TORVEL_OLLAMA_URL": "http://gpu:11434", "TORVEL_LLM_URL": "http://other:1"},
     ("ollama", "", "http://other:1", None)),
    ({"TORVEL_LLM_PROVIDER": " VLLM ", "TORVEL_MODEL": "qwen", "TORVEL_OLLAMA_URL": "http://gpu:11434"},
     ("vllm", "qwen", PROVIDER_DEFAULT_URLS["vllm"], None)),
    ({"TORVEL_LLM_PROVIDER": "llamacpp"}, ("llamacpp", "", PROVIDER_DEFAULT_URLS["llamacpp"], None)),
    ({"TORVEL_LLM_PROVIDER": "openai", "TORVEL_LLM_URL": "https://api.example.com/v1",
      "TORVEL_LLM_API_KEY": "sk-1", "TORVEL_MODEL": "gpt"},
     ("openai", "gpt", "https://api.example.com/v1", "sk-1")),
    ({"TORVEL_LLM_PROVIDER": "openai"}, ("openai", "", "", None)),
    ({"TORVEL_LLM_PROVIDER": "", "TORVEL_LLM_URL": "  ", "TORVEL_LLM_API_KEY": ""},
     ("ollama", "", PROVIDER_DEFAULT_URLS["ollama"], None)),
])
def test_config_from_the_environment(env, expected, monkeypatch):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    config = LLMConfig.from_env()
    assert isinstance(config, LLMConfig)
    assert (config.provider, config.model, config.base_url, config.api_key) == expected


def test_default_addresses_are_local():
    assert set(PROVIDER_DEFAULT_URLS) >= {"ollama", "vllm", "llamacpp"}
    for url in PROVIDER_DEFAULT_URLS.values():
        assert egress.is_local_endpoint(url)
        assert not url.endswith("/") and not url.endswith("/v1")


def test_package_imports_without_a_client_module():
    proc = run_snippet("""
        import sys
        import torvel_platform.llm
        import torvel_platform.llm.config
        from torvel_platform.llm import LLMClient, get_client
        from torvel_platform.llm import egress, detect
        from torvel_platform.llm.config import LLMConfig, PROVIDER_DEFAULT_URLS
        LLMConfig.from_env()
        loaded = [m for m in ("torvel_platform.llm.ollama_client", "torvel_platform.llm.openai_client", "ollama")
                  if m in sys.modules]
        print(loaded)
    """)
    assert proc.stdout.strip() == "[]"
