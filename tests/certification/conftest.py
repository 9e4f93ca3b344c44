"""Fixtures of the certification tests: loopback chat servers, an environment
without the machine's language-model settings, and a workspace in a git
repository of its own."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from support.chat_servers import _clean_llm_env, chat_servers, ollama_server, openai_server  # noqa: F401
from support.release_files import make_workspace


def _git(cwd: Path, *args: str) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          timeout=60).stdout


@pytest.fixture
def workspace(tmp_path, monkeypatch) -> Path:
    """The workspace root (TORVEL_ROOT) as a git repository with one commit."""
    root = make_workspace(tmp_path, monkeypatch)
    _git(root, "init", "-q")
    (root / "README").write_text("workspace\n")
    _git(root, "add", "README")
    _git(root, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "start")
    return root
