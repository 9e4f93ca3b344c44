"""The README's Python snippets, run as a user pastes them.

Each ```python block of README.md is pasted, in order, into a fresh interactive
interpreter of the installed package, started in a scratch working folder that
holds a copy of examples/ (the snippets are meant for the repo root), with a
scratch home and temporary folder and no proxy or language-model settings. A
block must run without an error. A block marked `<!-- needs: model -->` is run
up to its line that the README says is refused without a model, and must stop
there with the refusal printed after the block; with a scripted chat server on
loopback as its model it runs whole. Nothing a snippet starts may outlive it.
Where a comment follows an expression line with the value it echoes (`...`
for any text), the interpreter must echo a matching value, in order.
"""

from __future__ import annotations

import ast
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import tokenize
from dataclasses import dataclass
from pathlib import Path

import pytest

from support.chat_servers import OllamaServer, chat_servers  # noqa: F401 - the fixture
from support.ports import processes_with

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"
NEEDS = re.compile(r"<!--\s*needs:\s*(\S+)\s*-->")
KNOWN_NEEDS = ("model",)
REFUSED_HERE = "without a model: refused here"
PASTE_TIMEOUT_S = 180
# What the interactive interpreter prints for any error of the pasted code.
ERROR_SIGNS = ("Traceback (most recent call last)", 'File "<stdin>"', "sandbox:")
# The scripted model's answer to every chat: a reading that the certification
# accepts, and a plain final answer for the agent.
SCRIPTED_ANSWER = ('{"findings": [{"requirement": "The drag coefficient shall not exceed 0.30.", '
                   '"verdict": "met", "evidence": "torvel:target:cd = 0.27", "confidence": "high"}]}')


@dataclass
class Snippet:
    line: int  # of the opening fence
    code: str
    needs: str | None
    refusal: str | None  # the text block printed after the snippet


def fenced_blocks(text: str) -> list[tuple[int, str, str, str]]:
    """(line of the opening fence, language, body, the last non-blank line
    before the fence) of every fenced block, in order."""
    lines = text.splitlines()
    blocks, index = [], 0
    while index < len(lines):
        if lines[index].startswith("```"):
            language = lines[index][3:].strip()
            end = lines.index("```", index + 1)  # ValueError: a block is never closed
            before = next((line.strip() for line in reversed(lines[:index]) if line.strip()), "")
            blocks.append((index + 1, language, "\n".join(lines[index + 1:end]) + "\n", before))
            index = end
        index += 1
    return blocks


def readme_snippets() -> list[Snippet]:
    blocks = fenced_blocks(README.read_text(encoding="utf-8"))
    snippets = []
    for position, (line, language, body, before) in enumerate(blocks):
        if language != "python":
            continue
        marked = NEEDS.fullmatch(before)
        refusal = None
        for _, later_language, later_body, _ in blocks[position + 1:]:
            if later_language == "python":
                break
            if later_language == "text":
                refusal = later_body.strip()
                break
        snippets.append(Snippet(line, body, marked.group(1) if marked else None, refusal))
    return snippets


SNIPPETS = readme_snippets()
MODEL_SNIPPETS = [s for s in SNIPPETS if s.needs == "model"]


def _literal_part(comment: str) -> str:
    """The value a comment starts with: all of it up to the first ": " outside
    quotes and brackets (what follows is an explanation)."""
    quote, depth = None, 0
    for index, char in enumerate(comment):
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == ":" and depth == 0 and comment[index + 1:index + 2] == " ":
            return comment[:index].strip()
    return comment.strip()


def expected_echoes(code: str) -> list[re.Pattern]:
    """Patterns of the values the comments say the expression lines echo, in
    order. A line counts when its code is one expression that is not a plain
    call (a call's comment says what it does, not what it answers)."""
    patterns = []
    lines = code.splitlines()
    for token in tokenize.generate_tokens(io.StringIO(code).readline):
        if token.type != tokenize.COMMENT:
            continue
        row, column = token.start
        statement = lines[row - 1][:column].strip()
        try:
            tree = ast.parse(statement)
        except SyntaxError:
            continue
        if len(tree.body) != 1 or not isinstance(tree.body[0], ast.Expr) or isinstance(tree.body[0].value, ast.Call):
            continue
        value = _literal_part(token.string.lstrip("#").strip())
        patterns.append(re.compile(".*?".join(re.escape(part) for part in value.split("..."))))
    return patterns


def assert_echoes(code: str, stdout: str) -> None:
    lines, at = stdout.splitlines(), 0
    for pattern in expected_echoes(code):
        at = next((i + 1 for i in range(at, len(lines)) if pattern.fullmatch(lines[i])), None)
        assert at is not None, f"no echo matching {pattern.pattern!r} (in order) in stdout:\n{stdout}"


def _ids(snippets):
    return [f"README-line-{s.line}" for s in snippets]


def _end_leftovers(scratch: Path) -> list[str]:
    """Kill what is left of one paste (by pid): the processes that hold the
    paste's scratch folder (its home and temporary folder) in their
    environment. What was left, for the report."""
    left = []
    for pid, cmdline in processes_with(scratch, where="environ").items():
        left.append(f"{pid}: {cmdline}")
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + 10
    while processes_with(scratch, where="environ") and time.monotonic() < deadline:
        time.sleep(0.05)
    return left


@pytest.fixture
def paste(tmp_path):
    """paste(code, **env) pastes `code` into a fresh interactive interpreter and
    returns it finished; after the test nothing it started may be running."""
    work = tmp_path / "work"
    shutil.copytree(REPO / "examples", work / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "tmp").mkdir()
    leftovers: list[str] = []

    def run(code: str, **extra_env: str) -> subprocess.CompletedProcess:
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("TORVEL_") and not key.lower().endswith("_proxy")
               and key not in ("PYTHONPATH", "PYTHONSTARTUP")}
        env.update(TORVEL_HOME=str(tmp_path / "home"), TMPDIR=str(tmp_path / "tmp"),
                   PYTHONDONTWRITEBYTECODE="1", **extra_env)
        try:
            return subprocess.run([sys.executable, "-q", "-i"], input=code + "\n", cwd=work, env=env,
                                  capture_output=True, text=True, timeout=PASTE_TIMEOUT_S)
        finally:
            leftovers.extend(_end_leftovers(tmp_path))

    yield run
    assert leftovers == [], "the snippet left processes running"


def _errors(proc: subprocess.CompletedProcess) -> bool:
    return proc.returncode != 0 or any(sign in proc.stderr for sign in ERROR_SIGNS)


def test_the_readme_marks_its_snippets_as_this_test_reads_them():
    assert len(SNIPPETS) >= 4
    assert sum(len(expected_echoes(snippet.code)) for snippet in SNIPPETS) >= 8
    for snippet in SNIPPETS:
        assert snippet.needs in (None, *KNOWN_NEEDS), snippet
        if snippet.needs == "model":
            assert snippet.refusal, f"no refusal printed after the snippet at line {snippet.line}"
            assert sum(REFUSED_HERE in line for line in snippet.code.splitlines()) == 1, snippet


@pytest.mark.parametrize("snippet", SNIPPETS, ids=_ids(SNIPPETS))
def test_a_snippet_runs_as_printed(snippet, paste):
    if snippet.needs == "model":
        lines = snippet.code.splitlines()
        upto = next(i for i, line in enumerate(lines) if REFUSED_HERE in line)
        proc = paste("\n".join(lines[:upto + 1]) + "\n")
        assert proc.returncode == 0, proc.stderr
        assert proc.stderr.count("Traceback (most recent call last)") == 1, proc.stderr
        assert snippet.refusal in proc.stderr, proc.stderr
        return
    proc = paste(snippet.code)
    assert not _errors(proc), f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    assert_echoes(snippet.code, proc.stdout)


@pytest.mark.parametrize("snippet", MODEL_SNIPPETS, ids=_ids(MODEL_SNIPPETS))
def test_a_snippet_that_needs_a_model_runs_whole_with_one(snippet, paste, chat_servers):
    model = chat_servers(OllamaServer)
    model.models = ["scripted"]
    model.chat_replies = [{"role": "assistant", "content": SCRIPTED_ANSWER} for _ in range(20)]
    proc = paste(snippet.code, TORVEL_LLM_PROVIDER="ollama", TORVEL_OLLAMA_URL=model.url, TORVEL_MODEL="scripted")
    assert not _errors(proc), f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    assert_echoes(snippet.code, proc.stdout)
    assert "The drag coefficient shall not exceed 0.30." in proc.stdout  # the model's reading, printed
    chats = model.bodies("POST", "/api/chat")
    assert chats and all(chat["model"] == "scripted" for chat in chats)
