"""A small tmpfs of its own for tests of writes on a full disk.

``small_disk`` (a fixture) mounts a 2 MiB tmpfs under the test's temporary
folder and unmounts it at teardown, even when the test fails. Mounting needs
root: the test is skipped where ``mount -t tmpfs`` is not allowed.

``SmallDisk.fill(leave=n)`` writes a filler file until the disk is full and
then gives back exactly ``n`` pages, so that a copy of an n-page file still
fits but nothing larger does. ``compact(path)`` rewrites a USD text layer
without indentation: the library writes it back indented, so any save of
that layer needs more room than the file takes now.
"""

from __future__ import annotations

import math
import os
import shutil
import subprocess
from pathlib import Path

import pytest

PAGE = os.sysconf("SC_PAGE_SIZE")


class SmallDisk:
    def __init__(self, path: Path):
        self.path = path
        self.filler = path / "filler"

    def free_pages(self) -> int:
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize // PAGE

    def fill(self, leave: int = 0) -> None:
        """Fill the disk, then free ``leave`` pages again."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            chunk = b"\0" * PAGE
            while True:
                try:
                    if os.write(fd, chunk) == 0:
                        break
                except OSError:
                    break
        finally:
            os.close(fd)
        pages = math.ceil(self.filler.stat().st_size / PAGE)
        os.truncate(self.filler, max(pages - leave, 0) * PAGE)
        assert self.free_pages() == leave

    def release(self) -> None:
        self.filler.unlink(missing_ok=True)


def pages_of(path: Path) -> int:
    return math.ceil(path.stat().st_size / PAGE)


def compact(path: Path) -> None:
    text = path.read_text(encoding="utf-8")
    path.write_text("\n".join(line.lstrip() for line in text.splitlines()) + "\n", encoding="utf-8")


def snapshot(folder: Path) -> dict[str, bytes]:
    """Every file below ``folder`` (relative name -> bytes); hidden files included."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.fixture
def small_disk(tmp_path):
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", str(mount_point)],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        pytest.skip(f"mount -t tmpfs is not allowed here: {done.stderr.strip()}")
    try:
        yield SmallDisk(mount_point)
    finally:
        if subprocess.run(["umount", str(mount_point)], capture_output=True, timeout=30).returncode != 0:
            subprocess.run(["umount", "-l", str(mount_point)], capture_output=True, timeout=30)
