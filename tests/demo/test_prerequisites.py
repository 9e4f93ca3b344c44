"""The demo and the sandbox of the README check for `lsof` before they start
anything, and `make demo` and `make test` before they build anything: without
it the gateway they start could not be stopped by them."""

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


# The outer make's settings (as under `make test`) stay out of the make run here.
MAKE_SETTINGS = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")


@pytest.mark.parametrize("jobs", [[], ["-j4"]], ids=["serial", "parallel"])
@pytest.mark.parametrize("goal, checks", [("test", True), ("demo", True), ("install", False)])
def test_make_looks_for_lsof_before_it_builds_anything(goal, checks, jobs, tmp_path):
    # `make -n` prints what it would build and runs only the check.
    env = {k: v for k, v in os.environ.items() if k not in MAKE_SETTINGS}
    venv = tmp_path / "venv"

    def make(path: str) -> subprocess.CompletedProcess:
        return subprocess.run(["make", "-n", *jobs, "-C", str(REPO), goal, f"VENV={venv}"],
                              env={**env, "PATH": path}, capture_output=True, text=True, timeout=60)

    builds = f"-m venv {venv}"
    with_lsof = make(os.environ["PATH"])
    assert with_lsof.returncode == 0 and builds in with_lsof.stdout, with_lsof.stdout + with_lsof.stderr

    without = make(path_without(tmp_path / "bin", "lsof"))
    if not checks:
        assert without.returncode == 0 and builds in without.stdout, without.stdout + without.stderr
        return
    assert without.returncode != 0, without.stdout
    for words in ("lsof was not found on PATH", "apt install lsof", "dnf install lsof", "macOS has it"):
        assert words in without.stderr
    assert builds not in without.stdout and "pip install" not in without.stdout and "pytest" not in without.stdout
    assert not venv.exists()
