"""Run folders of the host's run store."""

from __future__ import annotations

import re

import pytest

from torvel_platform.core.run_store import run_dir


def test_run_dir_creates_the_folder_of_one_run(tmp_path):
    folder = run_dir(tmp_path, "cfd-openfoam", timestamp="20260419T051010123456")
    assert folder == tmp_path / "runs" / "cfd-openfoam" / "20260419T051010123456"
    assert folder.is_dir()
    assert run_dir(str(tmp_path), "cfd-openfoam", timestamp="20260419T051010123456") == folder
    assert re.fullmatch(r"\d{8}T\d{12}", run_dir(tmp_path, "cfd").name)


@pytest.mark.parametrize("solver, timestamp", [
    ("a/b", "t"), ("..", "t"), ("../up", "t"), ("x..y", "t"), ("cfd", "../t"), ("cfd", "a/b"),
])
def test_run_dir_refuses_names_that_leave_the_runs_folder(tmp_path, solver, timestamp):
    with pytest.raises(ValueError):
        run_dir(tmp_path / "p", solver, timestamp=timestamp)
    assert not (tmp_path / "p").exists()
