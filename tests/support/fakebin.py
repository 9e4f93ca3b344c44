"""Fake host programs put first on PATH, and a PATH without some programs.

Every fake in ``tests/support/bin`` records its argument vector as one JSON
line in ``$FAKEBIN_LOG`` and is steered by the JSON document
``$FAKEBIN_STATE/<program>.json``, which the test writes with ``configure``.
"""

from __future__ import annotations

import json
import os
import shutil
import stat
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).parent / "bin"


class FakeBin:
    def __init__(self, root: Path):
        self.root = Path(root)
        self.bin_dir = self.root / "bin"
        self.state_dir = self.root / "state"
        self.log = self.root / "calls.jsonl"
        self.bin_dir.mkdir(parents=True)
        self.state_dir.mkdir(parents=True)
        self.log.touch()
        for src in SOURCE_DIR.iterdir():
            if src.is_file() and not src.name.startswith((".", "_")):
                dst = self.bin_dir / src.name
                # Run the fake with this interpreter whatever its shebang says.
                body = src.read_text()
                if body.startswith("#!"):
                    body = body.split("\n", 1)[1]
                dst.write_text(f"#!{sys.executable}\n{body}")
                dst.chmod(dst.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def env(self) -> dict:
        return {"FAKEBIN_LOG": str(self.log), "FAKEBIN_STATE": str(self.state_dir)}

    def configure(self, program: str, **config) -> dict:
        """Merge ``config`` into the program's steering document and return it."""
        path = self.state_dir / f"{program}.json"
        doc = json.loads(path.read_text()) if path.exists() else {}
        doc.update(config)
        path.write_text(json.dumps(doc))
        return doc

    def calls(self, program: str | None = None) -> list[list[str]]:
        """Recorded argument vectors (without the program name), oldest first."""
        out = []
        for line in self.log.read_text().splitlines():
            rec = json.loads(line)
            if program is None or rec["prog"] == program:
                out.append(rec["argv"])
        return out

    def remove(self, program: str):
        """Take a fake off PATH (the program is then missing)."""
        (self.bin_dir / program).unlink()

    def add_script(self, program: str, body: str):
        """Add a one-off fake program written by the test (a Python body)."""
        dst = self.bin_dir / program
        dst.write_text(f"#!{sys.executable}\n{body}")
        dst.chmod(0o755)


def path_without(folder: Path, *names: str) -> str:
    """A PATH of one new folder (``folder``, created) of links to every program
    on the current PATH except ``names``."""
    folder.mkdir()
    for entry_dir in os.environ.get("PATH", "").split(os.pathsep):
        if not entry_dir or not os.path.isdir(entry_dir):
            continue
        for entry in os.scandir(entry_dir):
            target = folder / entry.name
            if entry.name in names or target.exists() or target.is_symlink():
                continue
            if entry.is_file() and os.access(entry.path, os.X_OK):
                target.symlink_to(entry.path)
    return str(folder)
