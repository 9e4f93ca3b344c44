"""`make test` runs both of its stages, the tests marked alone and then the
others, whatever the first gave, and fails when either failed; a stage that
selects nothing (pytest's 5) is no failure, unless neither selects a test."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# The outer make's settings (as under `make test`) stay out of the make run here.
MAKE_SETTINGS = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")

# Stands in for the environment's interpreter: records its argument vector
# and exits with the status given for its stage.
FAKE_PYTHON = """
import json, os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_PYTHON_CALLS"], "a") as fh:
    fh.write(json.dumps(args) + "\\n")
stage = "others" if "not alone" in args else "alone"
sys.exit(int(os.environ["FAKE_PYTHON_EXIT_" + stage.upper()]))
"""


@pytest.mark.parametrize(
    "alone, others, fails",
    [
        (0, 0, False),
        (1, 0, True),
        (0, 1, True),
        (2, 3, True),
        (5, 0, False),  # no test marked alone selected
        (0, 5, False),  # only tests marked alone selected
        (1, 5, True),
        (5, 5, True),  # no test selected at all
    ],
)
def test_make_test_runs_both_stages_and_fails_when_either_failed(tmp_path, alone, others, fails):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    python = bin_dir / "python"
    python.write_text(f"#!{sys.executable}\n{FAKE_PYTHON}")
    python.chmod(0o755)
    calls = tmp_path / "calls.jsonl"
    env = {key: value for key, value in os.environ.items() if key not in MAKE_SETTINGS}
    env.update(FAKE_PYTHON_CALLS=str(calls), FAKE_PYTHON_EXIT_ALONE=str(alone), FAKE_PYTHON_EXIT_OTHERS=str(others))
    # Nothing is built: the install and the lsof check count as done, and
    # the environment is one of the test's.
    done = subprocess.run(["make", "-C", str(REPO), "-o", "install", "-o", "check-lsof", "test",
                           f"BIN={bin_dir}", f"VENV={tmp_path / 'venv'}", "TEST_WORKERS=3"],
                          env=env, capture_output=True, text=True, timeout=60)

    ran = [json.loads(line) for line in calls.read_text().splitlines()]
    assert ran == [["-m", "pytest", "-q", "-m", "alone"],
                   ["-m", "pytest", "-q", "-n", "3", "-m", "not alone"]], done.stdout + done.stderr
    assert (done.returncode != 0) == fails, done.stdout + done.stderr
    for stage, status, words in (("alone", alone, "the tests marked alone failed"),
                                 ("others", others, "the other tests failed")):
        failed = status not in (0, 5)
        assert (f"make test: {words} (pytest exit status {status})" in done.stderr) == failed, done.stderr
    assert ("make test: no test was selected" in done.stderr) == (alone == others == 5), done.stderr
    assert not (tmp_path / "venv").exists()
