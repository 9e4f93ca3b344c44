"""Checks of what the system does where file permissions stop it, run where
the permissions hold.

Root reads every file and writes in every folder, so a check with an
unreadable file or a read-only folder proves nothing when the tests run as
root (as they do on CI). There such a check runs in a child process of the
unprivileged account (uid 65534): its rights are dropped with ``setpriv``
(real and effective ids, no supplementary group; where ``setpriv`` is missing
the interpreter drops them itself before it starts the child), it runs an
interpreter of this one's version and ABI with this package, and it works in
a scratch folder of its own: a fresh folder in the system's temporary folder
(the test's ``tmp_path`` lies in a folder closed to other accounts), owned by
the account, mode 0700, with its TORVEL_HOME, HOME and TMPDIR inside, removed
at teardown. As any other account the check runs in the test process itself,
in the test's ``tmp_path``.

What the account runs is put where it can read it, wherever the checkout and
its environment sit (a checkout in a folder of mode 0700, an interpreter under
/root): once per test session (per pytest-xdist worker, each in a folder of
its own), a folder of root's in the system's temporary folder, mode 0755,
holds this tests folder and the environment's site-packages, hard-linked
where the file system allows it and copied elsewhere, and, where no
interpreter of the system's own of this version runs for the account, this
interpreter's installation, copied in the same way. ``remove_copies()``
removes it at the end of the session. An argument of ``python``/``popen``
that names a file of this tests folder is given as its copy.

A check is a function of its test module's top level that takes the scratch
folder (and JSON arguments) and does its own set-up, so that it runs alike in
both places: ``unprivileged.check(function, *arguments)``.

A test that needs the account is skipped only where the machine has no
account of uid 65534, or where the test does not run as root, which alone
starts a process of another account.

Run as a program, this file is that child:

    python unprivileged.py probe
        prints the interpreter's version and ABI and where it finds the
        package, as JSON.
    python unprivileged.py check FILE FUNCTION FOLDER ARGUMENTS
        imports the test module FILE and calls FUNCTION(FOLDER, *ARGUMENTS)
        (ARGUMENTS a JSON list); a failure prints its traceback on standard
        error and exits with 1.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import importlib.util
import inspect
import json
import os
import pwd
import shutil
import signal
import site
import stat
import subprocess
import sys
import sysconfig
import tempfile
import traceback
from pathlib import Path

import pytest

NOBODY = 65534
PROGRAM = Path(__file__).resolve()
TESTS_DIR = PROGRAM.parents[1]
TIMEOUT_S = 120.0


# ---------------------------------------------------------------- the test side


def _drop() -> tuple[list[str], dict]:
    """How a program starts as the unprivileged account: a prefix of its
    argument vector and keywords of ``subprocess.Popen``. Either way the
    program keeps the process id of the child that was started."""
    setpriv = shutil.which("setpriv")
    if setpriv is not None:
        return [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"], {}
    return [], {"user": NOBODY, "group": NOBODY, "extra_groups": []}


def popen_args(argv: list[str]) -> tuple[list[str], dict]:
    """``argv`` and the ``Popen`` keywords that run it as the unprivileged
    account (root only)."""
    prefix, kwargs = _drop()
    return [*prefix, *argv], dict(kwargs)


def _site_dirs() -> list[str]:
    return [folder for folder in site.getsitepackages() if os.path.isdir(folder)]


def _open_to_all(path: Path) -> bool:
    """Every folder from the root down to ``path`` may be passed by any account."""
    return all(os.stat(folder).st_mode & stat.S_IXOTH for folder in (path, *path.parents))


def shared_temp() -> Path:
    """A temporary folder that every account reaches: the system's own
    (``tempfile.gettempdir()``) where it is, else the first of /tmp and
    /var/tmp that is."""
    for base in (Path(tempfile.gettempdir()), Path("/tmp"), Path("/var/tmp")):
        if base.is_dir() and _open_to_all(base):
            return base
    pytest.fail(f"no temporary folder that uid {NOBODY} reaches (tried {tempfile.gettempdir()}, /tmp, /var/tmp)",
                pytrace=False)


def _copy_tree(source: Path, target: Path, skip: tuple[str, ...] = ()) -> None:
    """``source``'s tree at ``target``, for any account to read: folders made
    0755, files hard-linked where any account may read them and the file
    system allows it, else copied (0644, 0755 when executable); links as
    they are. Folders named in ``skip`` are left out."""
    for folder, dirs, files in os.walk(source):
        here = target / os.path.relpath(folder, source)
        here.mkdir(mode=0o755, exist_ok=True)
        os.chmod(here, 0o755)
        links = [name for name in dirs if os.path.islink(os.path.join(folder, name))]
        dirs[:] = [name for name in dirs if name not in skip and name not in links]
        for name in [*files, *links]:
            path, copy = os.path.join(folder, name), here / name
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                os.symlink(os.readlink(path), copy)
                continue
            if not stat.S_ISREG(st.st_mode):
                continue
            if st.st_mode & stat.S_IROTH and (st.st_mode & stat.S_IXOTH or not st.st_mode & stat.S_IXUSR):
                try:
                    os.link(path, copy)
                    continue
                except OSError:  # another file system, or links are not allowed here
                    pass
            shutil.copyfile(path, copy)
            os.chmod(copy, 0o755 if st.st_mode & stat.S_IXUSR else 0o644)


# What this session put where the unprivileged account reads it (see the
# module's docstring): "root", the folder; "tests", the tests folder's copy;
# "sites", the site-packages folders and their copies; "python", the copy of
# this interpreter's installation, once made.
_COPIES: dict = {}


def _copies() -> dict:
    if not _COPIES:
        # A folder of this process's own: each xdist worker makes its own.
        root = Path(tempfile.mkdtemp(prefix=f"torvel-reachable-{os.getpid()}-", dir=shared_temp()))
        _COPIES["root"] = root
        os.chmod(root, 0o755)
        _copy_tree(TESTS_DIR, root / "tests", skip=("__pycache__", ".pytest_cache"))
        sites = []
        for index, folder in enumerate(_site_dirs()):
            _copy_tree(Path(folder), root / f"site-{index}")
            sites.append((os.path.realpath(folder), root / f"site-{index}"))
        _COPIES["sites"] = sites
        _COPIES["tests"] = root / "tests"
    return _COPIES


def remove_copies() -> None:
    """Remove what this session put where the unprivileged account reads it
    (at the end of the session)."""
    root = _COPIES.get("root")
    _COPIES.clear()
    _interpreter.cache_clear()
    if root is not None:
        shutil.rmtree(root, ignore_errors=True)


def reachable(argument: str) -> str:
    """``argument``, or, where it names a file of this tests folder or of the
    environment's site-packages, that file's copy that the unprivileged
    account reads."""
    if not os.path.isabs(argument) or not os.path.exists(argument):
        return argument
    real = os.path.realpath(argument)
    copies = _copies()
    for folder, copy in [(str(TESTS_DIR), copies["tests"]), *copies["sites"]]:
        if real == folder or real.startswith(folder + os.sep):
            return str(copy / os.path.relpath(real, folder))
    return argument


def _own_installation() -> str:
    """This interpreter's installation (the program, its shared library, its
    standard library) copied where the unprivileged account reads it, and a
    program that runs it from there."""
    copies = _copies()
    if "python" in copies:
        return copies["python"]
    home = copies["root"] / "python"
    version = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    executable = os.path.realpath(getattr(sys, "_base_executable", sys.executable))
    (home / "bin").mkdir(parents=True, mode=0o755)
    shutil.copyfile(executable, home / "bin" / version)
    os.chmod(home / "bin" / version, 0o755)
    libdir = sysconfig.get_config_var("LIBDIR")
    lib = home / "lib"
    lib.mkdir(mode=0o755)
    if libdir and os.path.isdir(libdir):
        for name in os.listdir(libdir):
            if name.startswith(f"lib{version}") and ".so" in name:
                path = os.path.join(libdir, name)
                if os.path.islink(path):
                    os.symlink(os.readlink(path), lib / name)
                else:
                    shutil.copyfile(path, lib / name)
                    os.chmod(lib / name, 0o755)
    _copy_tree(Path(sysconfig.get_paths(vars={"installed_base": sys.base_prefix,
                                              "base": sys.base_prefix})["stdlib"]),
               lib / version, skip=("site-packages", "test", "idle_test"))
    runner = copies["root"] / version
    runner.write_text(f'#!/bin/sh\nLD_LIBRARY_PATH={lib}${{LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}} '
                      f'PYTHONHOME={home} exec {home / "bin" / version} "$@"\n')
    os.chmod(runner, 0o755)
    copies["python"] = str(runner)
    return copies["python"]


def _make_scratch() -> Path:
    """A fresh folder of the unprivileged account in a temporary folder that
    it reaches, with ``home`` and ``tmp`` inside."""
    folder = Path(tempfile.mkdtemp(prefix="torvel-unprivileged-", dir=shared_temp()))
    for path in (folder, folder / "home", folder / "tmp"):
        path.mkdir(mode=0o700, exist_ok=True)
        os.chown(path, NOBODY, NOBODY)
    return folder


def child_env(folder: Path) -> dict[str, str]:
    """The environment of a child in ``folder``: TORVEL_HOME, HOME and TMPDIR
    inside it, none of this session's settings, the copies of the tests
    folder and of the package's folders on the module path."""
    copies = _copies()
    env = {key: value for key, value in os.environ.items() if not key.startswith(("TORVEL_", "PYTHON"))}
    env.update(
        TORVEL_HOME=str(folder / "home"), HOME=str(folder / "home"), TMPDIR=str(folder / "tmp"),
        PYTHONPATH=os.pathsep.join([str(copies["tests"]), *(str(copy) for _, copy in copies["sites"])]),
        PYTHONDONTWRITEBYTECODE="1", PYTHONNOUSERSITE="1",
    )
    return env


def _run(argv: list[str], folder: Path) -> subprocess.CompletedProcess:
    """Run ``argv`` as the unprivileged account in ``folder``; on time-out the
    child's whole process group is killed and reaped."""
    full, kwargs = popen_args(argv)
    proc = subprocess.Popen(full, env=child_env(folder), cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, **kwargs)
    try:
        out, err = proc.communicate(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"the child as uid {NOBODY} did not end within {TIMEOUT_S} s:\n{out}{err}")
    return subprocess.CompletedProcess(full, proc.returncode, out, err)


def _candidates() -> list[str]:
    """This interpreter first, then others of its version that the system has."""
    name = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    found = [sys.executable]
    for folder in ("/usr/local/bin", "/usr/bin"):
        path = shutil.which(name, path=folder)
        if path is not None and os.path.realpath(path) not in map(os.path.realpath, found):
            found.append(path)
    return found


@functools.cache
def _interpreter() -> tuple[str | None, str]:
    """(interpreter, "") that the unprivileged account runs with this package;
    (None, why) where no test can start a process of that account, ("", why)
    where none of the interpreters runs. Asked once per session."""
    if os.geteuid() != 0:
        return None, f"starting a process as uid {NOBODY} needs root"
    try:
        pwd.getpwuid(NOBODY)
    except KeyError:
        return None, f"this machine has no account of uid {NOBODY} (none in its user database)"
    import torvel_platform

    wanted = {"version": list(sys.version_info[:2]), "soabi": sysconfig.get_config_var("SOABI"),
              "package": os.path.realpath(reachable(os.path.realpath(torvel_platform.__file__)))}
    refusals = []
    folder = _make_scratch()
    try:
        for candidate in [*_candidates(), _own_installation]:
            if callable(candidate):  # made only where no interpreter of the system's runs
                candidate = candidate()
            try:
                done = _run([candidate, str(reachable(str(PROGRAM))), "probe"], folder)
            except OSError as exc:  # the account may not start it at all
                refusals.append(f"{candidate}: {exc.strerror}")
                continue
            try:
                answer = json.loads(done.stdout) if done.returncode == 0 else None
            except ValueError:
                answer = None
            if answer == wanted:
                return candidate, ""
            lines = (done.stderr or done.stdout).strip().splitlines()
            refusals.append(f"{candidate}: {answer if answer is not None else (lines or ['no output'])[-1]}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return "", f"uid {NOBODY} runs no interpreter with this package ({'; '.join(refusals)})"


def interpreter() -> str:
    """The interpreter that the unprivileged account runs with this package;
    the test is skipped, with the reason, where no process of that account
    can be started, and fails where none of the interpreters runs."""
    path, reason = _interpreter()
    if path is None:
        pytest.skip(reason)
    if not path:
        pytest.fail(reason, pytrace=False)
    return path


class Unprivileged:
    """Where a check of permissions runs: ``folder`` is its scratch folder."""

    def __init__(self, folder: Path, *, drops: bool):
        self.folder = folder
        self.drops = drops

    @property
    def home(self) -> Path:
        """The TORVEL_HOME of a child."""
        return self.folder / "home"

    def python(self, *argv: str) -> subprocess.CompletedProcess:
        """Run the interpreter with ``argv`` as the unprivileged account (a
        file of the tests folder given as its copy)."""
        assert self.drops, "only a child runs as the unprivileged account"
        return _run([interpreter(), *map(reachable, argv)], self.folder)

    def popen(self, *argv: str, **kwargs) -> subprocess.Popen:
        """Start the interpreter with ``argv`` as the unprivileged account (a
        file of the tests folder given as its copy), in a session of its own,
        and return at once; the caller ends it (``support.ports.kill_and_reap``
        with ``group=True``)."""
        assert self.drops, "only a child runs as the unprivileged account"
        full, extra = popen_args([interpreter(), *map(reachable, argv)])
        return subprocess.Popen(full, env=child_env(self.folder), cwd=self.folder, start_new_session=True,
                                **extra, **kwargs)

    def check(self, function, *arguments) -> None:
        """``function(folder, *arguments)``: in a child as the unprivileged
        account when the test runs as root, else in this process."""
        if not self.drops:
            function(self.folder, *arguments)
            return
        assert function.__globals__.get(function.__name__) is function, "a check is a top-level function"
        payload = json.dumps(list(arguments))
        assert json.loads(payload) == list(arguments), "a check's arguments travel as JSON"
        source = inspect.getsourcefile(function)
        assert source is not None, f"{function.__name__} has no source file"
        done = self.python(str(PROGRAM), "check", source, function.__name__, str(self.folder), payload)
        if done.returncode != 0:
            pytest.fail(f"{function.__name__} failed as uid {NOBODY}:\n{done.stdout}{done.stderr}", pytrace=False)


@contextlib.contextmanager
def _in_child_scratch():
    """An Unprivileged that drops to the unprivileged account, in a scratch
    folder of its own that is removed afterwards (skips where none can run)."""
    interpreter()
    folder = _make_scratch()
    try:
        yield Unprivileged(folder, drops=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def unprivileged(tmp_path):
    """Runs a check of permissions where they hold: as root in a child of the
    unprivileged account (skipped, with the reason, where none can run), as
    any other account in this process."""
    if os.geteuid() != 0:
        yield Unprivileged(tmp_path, drops=False)
        return
    with _in_child_scratch() as checker:
        yield checker


@pytest.fixture
def other_account():
    """A child of the unprivileged account beside the test's own (root only,
    else skipped): ``other_account.python(...)`` in its scratch folder."""
    with _in_child_scratch() as checker:
        yield checker


# ---------------------------------------------------------------- the child


def _probe(_args: argparse.Namespace) -> int:
    import torvel_platform
    import torvel_platform.core.paths  # noqa: F401  (an extension module loads)

    print(json.dumps({"version": list(sys.version_info[:2]), "soabi": sysconfig.get_config_var("SOABI"),
                      "package": os.path.realpath(torvel_platform.__file__)}))
    return 0


def _check(args: argparse.Namespace) -> int:
    try:
        spec = importlib.util.spec_from_file_location(Path(args.file).stem, args.file)
        assert spec is not None and spec.loader is not None, f"{args.file} is no module"
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
        getattr(module, args.function)(Path(args.folder), *json.loads(args.arguments))
    except BaseException:  # a failed assertion, an error, or pytest's own outcomes
        traceback.print_exc()
        return 1
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="unprivileged.py")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("probe")
    p_check = commands.add_parser("check")
    p_check.add_argument("file")
    p_check.add_argument("function")
    p_check.add_argument("folder")
    p_check.add_argument("arguments")
    args = parser.parse_args(argv)
    return _probe(args) if args.command == "probe" else _check(args)


if __name__ == "__main__":
    sys.exit(main())
