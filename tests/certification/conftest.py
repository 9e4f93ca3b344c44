"""Fixtures of the certification tests: loopback chat servers, an environment
without the machine's language-model settings, and a workspace in a git
repository of its own."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from support.chat_servers import chat_servers, ollama_server, openai_server  # noqa: F401


@pytest.fixture(autouse=True)
def _clean_llm_env(monkeypatch):
    for var in ("OLLAMA_HOST", "OLLAMA_API_KEY", "TORVEL_OLLAMA_KEEP_ALIVE", "TORVEL_LLM_PROVIDER",
                "TORVEL_LLM_URL", "TORVEL_OLLAMA_URL", "TORVEL_MODEL", "TORVEL_LLM_API_KEY",
                "TORVEL_LLM_EGRESS", "TORVEL_LLM_DETECT", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(var, raising=False)


def _git(cwd: Path, *args: str) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          timeout=60).stdout


@pytest.fixture
def workspace(tmp_path, monkeypatch) -> Path:
    """The workspace root (TORVEL_ROOT) as a git repository with one commit."""
    root = tmp_path / "ws"
    (root / "products").mkdir(parents=True)
    monkeypatch.setenv("TORVEL_ROOT", str(root))
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    _git(root, "init", "-q")
    (root / "README").write_text("workspace\n")
    _git(root, "add", "README")
    _git(root, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "start")
    return root
