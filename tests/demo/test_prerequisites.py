"""The demo and the sandbox of the README check for `lsof` before they start
anything: without it the gateway they start could not be stopped by them."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from support.fakebin import path_without
from support.ports import kill_and_reap, processes_with

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
SANDBOX_PASTE = "import sys; sys.path.insert(0, sys.argv[1])\nfrom sandbox import Sandbox\nSandbox()\n"
LAUNCHES = {
    "demo": lambda scratch: [sys.executable, str(EXAMPLES / "demo.py"), "--scratch", str(scratch)],
    "sandbox": lambda scratch: [sys.executable, "-c", SANDBOX_PASTE, str(EXAMPLES)],
}


@pytest.mark.parametrize("launch", sorted(LAUNCHES))
def test_without_lsof_it_says_how_to_install_it_and_starts_nothing(launch, tmp_path):
    scratch, tmp, home = tmp_path / "scratch", tmp_path / "tmp", tmp_path / "home"
    tmp.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("TORVEL_") and k != "PYTHONPATH"}
    env.update(PATH=path_without(tmp_path / "bin", "lsof"), TMPDIR=str(tmp), TORVEL_HOME=str(home))
    try:
        proc = subprocess.run(LAUNCHES[launch](scratch), env=env, cwd=tmp_path, capture_output=True,
                              text=True, timeout=120)
    finally:
        # Whatever a run left behind (a gateway it could not stop) is ended here.
        left = processes_with(tmp_path, where="environ")
        for pid in left:
            kill_and_reap(pid)

    assert proc.returncode == 1, proc.stdout + proc.stderr
    for words in ("lsof was not found on PATH", "apt install lsof", "dnf install lsof", "macOS has it"):
        assert words in proc.stderr
    if launch == "sandbox":
        assert "RuntimeError: lsof was not found on PATH" in proc.stderr
    # Nothing was made and nothing started: no scratch, home or temporary
    # folder, no output of a first step, no process left with its environment.
    assert left == {}
    assert not scratch.exists() and not home.exists() and list(tmp.iterdir()) == []
    assert "==" not in proc.stdout
