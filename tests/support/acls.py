"""POSIX access ACLs given to files and folders of a test, as the system
keeps them (the extended attribute ``system.posix_acl_access``), so that no
``setfacl`` is needed."""

from __future__ import annotations

import os
import struct
from pathlib import Path

import pytest


def set_acl(path: Path, *grants: tuple[str, int, int]) -> None:
    """Give ``path`` a POSIX access ACL: its mode's owner, group and others
    entries, ``grants`` as (``"user"`` or ``"group"``, id, permission bits)
    and a mask that lets them act (skipped where the file system keeps no
    ACLs)."""
    mode = path.stat().st_mode
    tags = {"user": 0x02, "group": 0x08}
    entries = [(0x01, (mode >> 6) & 7, 0xFFFFFFFF)]
    entries += [(tags[kind], perm, ident) for kind, ident, perm in grants if kind == "user"]
    entries.append((0x04, (mode >> 3) & 7, 0xFFFFFFFF))
    entries += [(tags[kind], perm, ident) for kind, ident, perm in grants if kind == "group"]
    mask = (mode >> 3) & 7
    for _, _, perm in grants:
        mask |= perm
    entries += [(0x10, mask, 0xFFFFFFFF), (0x20, mode & 7, 0xFFFFFFFF)]
    data = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)
    try:
        os.setxattr(path, "system.posix_acl_access", data)
    except OSError as exc:
        pytest.skip(f"the file system keeps no ACLs here: {exc}")
