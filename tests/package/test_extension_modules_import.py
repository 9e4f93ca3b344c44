"""Each extension module imports on its own in a fresh interpreter, as an
extension module, loads only the extension modules it imports when it loads,
and creates nothing on disk."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from support.extension_modules import EXTENSION_MODULES, load_time_closure
from support.fresh import run_snippet

_SNIPPET = """
import importlib, importlib.machinery, json, sys
name = {name!r}
extension_modules = set({extension_modules!r})
module = importlib.import_module(name)
print(json.dumps({{
    "extension": isinstance(module.__spec__.loader, importlib.machinery.ExtensionFileLoader),
    "loaded": sorted(n for n in sys.modules if n in extension_modules and n != name),
}}))
"""


def _tree(folder: Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_extension_module_imports_alone_and_creates_nothing(name, tmp_path):
    home = tmp_path / "torvel-home"  # not created: the import must not create it
    user = tmp_path / "user"
    work = tmp_path / "work"
    user.mkdir()
    work.mkdir()
    proc = run_snippet(
        _SNIPPET.format(name=name, extension_modules=list(EXTENSION_MODULES)),
        env={"TORVEL_HOME": str(home), "HOME": str(user), "USERPROFILE": str(user)},
        cwd=work,
    )
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["extension"], f"{name} is not an extension module"
    assert set(report["loaded"]) == load_time_closure(name)
    assert not home.exists(), f"importing {name} created TORVEL_HOME: {_tree(home)}"
    assert _tree(user) == [] and _tree(work) == []


def test_every_extension_module_is_listed_once():
    assert len(EXTENSION_MODULES) == len(set(EXTENSION_MODULES)) == 24
