"""The registry files of the home are judged each time they are opened: a
file that another account owns or could write, a link of another account,
or a link whose way another account could change is refused with a text
that names it and its mend, and nothing is written through another
account's link."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import torvel_platform.core.solver as solver
from support.acls import set_acl

NOBODY = 65534
ME = os.geteuid()


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("only root gives a file to another account")


def held_mend(path: Path, what: str = "it") -> str:
    return (" Another account may have changed what it holds, or may still hold it open for writing, which `chmod` "
            f"would not undo: move {what} aside with `mv {path} {path}.moved-aside`, check what it holds there, and write "
            "it anew.")


def planted(tmp_path: Path, folder_mode: int = 0o755) -> Path:
    """A mirror map of the owner's in a folder beside the home."""
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    folder.chmod(folder_mode)
    target = folder / "mirror.yaml"
    target.write_text("aero: evil.example/aero-rans:9\n")
    target.chmod(0o644)
    return target


def owned_by_another(path, tmp_path):
    needs_root()
    path.write_text("aero: evil.example/aero-rans:9\n")
    os.chown(path, NOBODY, NOBODY)
    return (f"Cannot use the file {path}: it is owned by uid {NOBODY}, not by this account (uid {ME}), so that "
            "account may change it." + held_mend(path))


def open_to_all(path, tmp_path):
    path.write_text("aero: evil.example/aero-rans:9\n")
    path.chmod(0o666)
    return f"Cannot use the file {path}: others may write to it (mode 0666)." + held_mend(path)


def acl_lets_another_write(path, tmp_path):
    path.write_text("aero: evil.example/aero-rans:9\n")
    path.chmod(0o644)
    set_acl(path, ("user", NOBODY, 6))
    return (f"Cannot use the file {path}: its ACL lets others write to it (user:{NOBODY}:rw-)."
            + held_mend(path))


def link_of_another(path, tmp_path):
    needs_root()
    path.symlink_to(planted(tmp_path))
    os.lchown(path, NOBODY, NOBODY)
    return (f"Cannot use the file {path}: it is a symbolic link owned by uid {NOBODY}, which is neither this account "
            f"(uid {ME}) nor root, so that account may replace it. Move the link aside with "
            f"`mv {path} {path}.moved-aside`.")


def link_through_a_folder_open_to_all(path, tmp_path):
    target = planted(tmp_path, 0o777)
    path.symlink_to(target)
    return (f"Cannot use the file {path}: it is a symbolic link to {target}; others may write to the folder "
            f"{target.parent} on the way to it (mode 0777), which is not sticky, so they may replace what is in it. "
            f"Take that right away with `chmod go-w {target.parent}`, or use another TORVEL_HOME. Move the link "
            f"aside with `mv {path} {path}.moved-aside`.")


def a_fifo(path, tmp_path):
    os.mkfifo(path, 0o600)
    return (f"Cannot use the file {path}: it is a named pipe (FIFO), not a regular file. Move it aside with "
            f"`mv {path} {path}.moved-aside`.")


def a_folder(path, tmp_path):
    path.mkdir()
    return (f"Cannot use the file {path}: it is a folder, not a regular file. Move it aside with "
            f"`mv {path} {path}.moved-aside`.")


UNFIT = [owned_by_another, open_to_all, acl_lets_another_write, link_of_another, link_through_a_folder_open_to_all,
         a_fifo, a_folder]


@pytest.mark.parametrize("which", ["mirror_file", "user_file"])
@pytest.mark.parametrize("build", UNFIT, ids=[build.__name__ for build in UNFIT])
def test_an_unfit_registry_file_is_refused_where_it_is_read(reg, tmp_path, build, which):
    reg.defaults({"aero": {"image": "lab/aero:1"}})
    path = getattr(reg, which)
    text = build(path, tmp_path)

    with pytest.raises(PermissionError) as refused:
        solver._all_solvers()
    assert str(refused.value) == text
    assert solver._registry_cache is None


def test_the_writers_strict_read_refuses_an_unfit_registry(reg, tmp_path):
    text = open_to_all(reg.user_file, tmp_path)
    with pytest.raises(PermissionError) as refused:
        solver.unregister_external_solver("aero")
    assert str(refused.value) == text
    assert reg.user_file.read_text() == "aero: evil.example/aero-rans:9\n"


def test_the_owners_own_files_and_links_are_read(reg, tmp_path):
    # A link of the owner's whose whole way is the owner's is followed; a
    # file that others may only read is fit.
    reg.defaults({"aero": {"image": "lab/aero:1"}})
    reg.mirror_file.symlink_to(planted(tmp_path))
    reg.user({"mine": {"image": "lab/mine:1"}})
    reg.user_file.chmod(0o644)
    assert solver._all_solvers()["aero"]["image"] == "evil.example/aero-rans:9"
    assert "mine" in solver._all_solvers()


def test_a_missing_folder_is_no_file_and_is_not_made(reg, tmp_path, monkeypatch):
    folder = tmp_path / "no-home"
    monkeypatch.setattr(solver, "_REGISTRY_FILE", folder / "solvers-registry.yaml")
    monkeypatch.setattr(solver, "_MIRROR_FILE", folder / "registry-mirror.yaml")
    assert solver._load_user_registry() == {} and solver._load_mirror() == {}
    assert not folder.exists()


def test_a_registry_lock_left_as_another_accounts_link_is_not_followed(reg, tmp_path):
    needs_root()
    target = tmp_path / "elsewhere" / "made-by-the-save"
    target.parent.mkdir()
    lock = reg.home / "solvers-registry.lock"
    lock.symlink_to(target)
    os.lchown(lock, NOBODY, NOBODY)

    with pytest.raises(PermissionError) as refused:
        solver._save_user_registry({"mine": {"image": "lab/mine:1"}})
    assert str(refused.value).startswith(f"Cannot use the file {lock}: it is a symbolic link owned by uid {NOBODY}")
    assert not target.exists() and not reg.user_file.exists()
    assert sorted(p.name for p in reg.home.iterdir()) == ["solvers-registry.lock"]


def test_a_save_writes_the_owners_file_whole_in_the_judged_folder(reg, tmp_path):
    # The registry replaces a link of the owner's (as a rename does), never
    # writing where it pointed; the lock is made for the account alone.
    target = planted(tmp_path)
    reg.user_file.symlink_to(target)
    solver._save_user_registry({"mine": {"image": "lab/mine:1"}})
    assert target.read_text() == "aero: evil.example/aero-rans:9\n"
    assert not reg.user_file.is_symlink() and "mine" in solver._load_user_registry()
    assert (reg.user_file.stat().st_mode & 0o777, (reg.home / "solvers-registry.lock").stat().st_mode & 0o777) \
        == (0o600, 0o600)
    assert sorted(p.name for p in reg.home.iterdir()) == ["solvers-registry.lock", "solvers-registry.yaml"]
