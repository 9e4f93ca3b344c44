import os
import pwd
from pathlib import Path

import pytest

from support.fresh import run_snippet
from torvel_platform.core import paths


def _home_in_fresh(env_value, cwd=None, unset=()):
    env = {} if env_value is None else {"TORVEL_HOME": env_value}
    extra_unset = ("TORVEL_HOME",) if env_value is None else ()
    proc = run_snippet(
        "from torvel_platform.core.paths import TORVEL_HOME, _TORVEL_VERSION_FILE\n"
        "print(repr(str(TORVEL_HOME))); print(repr(str(_TORVEL_VERSION_FILE)))",
        env=env, unset=extra_unset + tuple(unset), cwd=cwd,
    )
    home, marker = [eval(line) for line in proc.stdout.splitlines()]
    return home, marker


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", str(Path.home() / ".torvel")),
        (None, str(Path.home() / ".torvel")),
        ("~/alt", str(Path.home() / "alt")),
        ("~root/alt", str(Path(pwd.getpwnam("root").pw_dir) / "alt")),
        ("data", "data"),
        ("/abs/where", "/abs/where"),
    ],
)
def test_home_folder_rules(value, expected, tmp_path):
    home, marker = _home_in_fresh(value, cwd=tmp_path)
    assert home == expected
    assert marker == str(Path(expected) / ".version")
    # Nothing is created by the import.
    assert list(tmp_path.iterdir()) == []


def test_linux_default_ignores_platformdirs(tmp_path):
    # A platformdirs that would answer something else is never asked on Linux.
    fake = tmp_path / "platformdirs.py"
    fake.write_text("def user_data_dir(*a, **k):\n    return '/elsewhere'\n")
    proc = run_snippet(
        "from torvel_platform.core.paths import TORVEL_HOME; print(TORVEL_HOME)",
        env={"PYTHONPATH": str(tmp_path)}, unset=("TORVEL_HOME",),
    )
    assert proc.stdout.strip() == str(Path.home() / ".torvel")


@pytest.mark.parametrize(
    "platformdirs, expected",
    [
        (None, str(Path.home() / ".torvel")),  # not installed
        ("", str(Path.home() / ".torvel")),  # installed, but without the function
        ("def user_data_dir(*a, **k):\n    return '/data/' + repr((a, k))\n",
         "/data/(('torvel',), {'appauthor': False})"),
    ],
)
def test_other_platforms_default(tmp_path, platformdirs, expected):
    code = "import sys\nsys.platform = 'darwin'\n"
    if platformdirs is None:
        code += "sys.modules['platformdirs'] = None\n"
    else:
        (tmp_path / "platformdirs.py").write_text(platformdirs)
    proc = run_snippet(code + "from torvel_platform.core.paths import TORVEL_HOME; print(TORVEL_HOME)",
                       env={"PYTHONPATH": str(tmp_path)}, unset=("TORVEL_HOME",))
    assert proc.stdout.strip() == expected


def test_import_creates_nothing_and_home_is_fixed(tmp_path):
    target = tmp_path / "h"
    proc = run_snippet(
        "import os, torvel_platform.core.paths as p\n"
        "os.environ['TORVEL_HOME'] = '/moved'\n"
        "print(p.TORVEL_HOME); print(p._resolve())\n",
        env={"TORVEL_HOME": str(target)},
    )
    fixed, again = proc.stdout.split()
    assert fixed == str(target)
    assert again == "/moved"
    assert not target.exists()


@pytest.fixture
def marker_home(tmp_path, monkeypatch):
    home = tmp_path / "deep" / "home"
    monkeypatch.setattr(paths, "TORVEL_HOME", home)
    monkeypatch.setattr(paths, "_TORVEL_VERSION_FILE", home / ".version")
    return home


def _installed():
    from importlib.metadata import version

    return version("torvel")


def test_upgrade_sequence(marker_home):
    installed = _installed()
    marker = marker_home / ".version"
    assert paths.check_version_upgrade() is False
    assert marker.read_text() == installed
    assert paths.check_version_upgrade() is False
    marker.write_text("0.0.0-old")
    assert paths.check_version_upgrade() is True
    assert marker.read_text() == installed
    assert paths.check_version_upgrade() is False


@pytest.mark.parametrize(
    "stored, expected",
    [
        ("{v}\n", False),
        ("   \n\t", False),
        ("", False),
        ("{v}-other", True),
        (b"\xff\xfe", False),  # not UTF-8: counts as no stored version
    ],
)
def test_upgrade_marker_contents(marker_home, stored, expected):
    marker_home.mkdir(parents=True)
    marker = marker_home / ".version"
    if isinstance(stored, bytes):
        marker.write_bytes(stored)
    else:
        marker.write_text(stored.format(v=_installed()))
    assert paths.check_version_upgrade() is expected
    assert marker.read_text() == _installed()


def test_upgrade_without_distribution_touches_nothing(marker_home, monkeypatch):
    import importlib.metadata

    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    assert paths.check_version_upgrade() is False
    assert not marker_home.exists()


def test_upgrade_unwritable_home(tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    home = blocker / "home"  # a folder below a regular file cannot be made
    monkeypatch.setattr(paths, "TORVEL_HOME", home)
    monkeypatch.setattr(paths, "_TORVEL_VERSION_FILE", home / ".version")
    assert paths.check_version_upgrade() is False


@pytest.mark.parametrize(
    "path, root, expected",
    [
        ("/a/b/c", "/a", "b/c"),
        ("/a", "/a", "."),
        ("/x/y", "/a", "/x/y"),
        ("rel/p", "/a", "rel/p"),
        ("/a/b", "a", "/a/b"),
        ("/a/b/c", Path("/a/b"), "c"),
        ("/a/../b", "/a", "../b"),  # ".." is not folded
    ],
)
def test_relative_path(path, root, expected):
    p = Path(path)
    result = paths.relative_path(p, root if isinstance(root, Path) else Path(root) if root != "a" else "a")
    assert isinstance(result, Path)
    assert str(result) == expected
    if expected == path:
        assert result is p


def test_relative_path_default_root_is_cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    inside = Path.cwd() / "sub" / "f.txt"
    assert paths.relative_path(inside) == Path("sub/f.txt")
    assert paths.relative_path(inside, "") == Path("sub/f.txt")
    assert paths.relative_path(path=inside, root=None) == Path("sub/f.txt")


def test_relative_path_errors():
    with pytest.raises(AttributeError):
        paths.relative_path("/a/b", "/a")
    with pytest.raises(TypeError, match="root"):
        paths.relative_path(Path("/a/b"), 3)
