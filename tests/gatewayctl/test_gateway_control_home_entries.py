"""What the home folder holds, and the folders beside it, as the start judges
them before it makes or starts anything: the entries of the home that the
system reads or writes, the files of the log folder, the work root and a log
folder that the settings name elsewhere.

The child is a stand-in interpreter that records that it was started and
exits: a start that went on answers "Gateway failed to start".
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from support.acls import set_acl
from support.ports import kill_and_reap
from support.waits import eventually
from support.fresh import run_snippet
from support.groups import group_name, private_group, shared_group
from support.ports import free_port

NOBODY = 65534
ME = os.geteuid()


@pytest.fixture
def child(tmp_path, monkeypatch):
    """The gateway child is a stand-in that leaves a mark and exits;
    ``child.started()`` tells whether one was started."""
    mark = tmp_path / "child-started"
    script = tmp_path / "fake-python"
    script.write_text(f"#!{sys.executable}\nimport pathlib\npathlib.Path({str(mark)!r}).touch()\n")
    script.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(script))

    class Child:
        def started(self):
            return mark.exists()

    return Child()


@pytest.fixture
def settings(gateway_at, monkeypatch):
    """``settings(**env)``: the gateway settings read again with these
    variables (TORVEL_WORK_ROOT, TORVEL_LOG_DIR unset unless given), on a free
    port."""

    def apply(**env):
        for key in ("TORVEL_WORK_ROOT", "TORVEL_LOG_DIR"):
            monkeypatch.delenv(key, raising=False)
        for key, value in env.items():
            monkeypatch.setenv(key, str(value))
        gateway_at(free_port())

    apply()
    return apply


@pytest.fixture
def home(gw, tmp_path, monkeypatch, settings):
    """A home folder of the test's own, mode 0700 (the module's TORVEL_HOME
    rebound to it)."""
    folder = tmp_path / "home"
    folder.mkdir(mode=0o700)
    folder.chmod(0o700)
    monkeypatch.setattr(gw, "TORVEL_HOME", folder)
    return folder


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("only root gives a file to another account")




TOKEN = "ab" * 32


def _file(path: Path, mode: int, text: str = "solvers: {}\n", owner: int | None = None, gid: int | None = None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)
    if owner is not None or gid is not None:
        if os.geteuid() != 0:
            pytest.skip("only root gives a file to another account or group")
        os.lchown(path, -1 if owner is None else owner, -1 if gid is None else gid)
    return path


def head(home: Path) -> str:
    return f"Cannot start the gateway in the folder {home}: "


def moved_aside(path: Path, what: str = "it", setting: str = "TORVEL_HOME", to: Path | None = None) -> str:
    return f" Move {what} aside with `mv {path} {to or f'{path}.moved-aside'}`, or use another {setting}."


def out_of_the_logs(path: Path) -> Path:
    """Where the mend moves an entry of a log folder: out of it, into the
    folder that holds it."""
    return path.parent.parent / f"{path.parent.name}-{path.name}.moved-aside"


def rewritten(path: Path, to: Path | None = None) -> str:
    """The mend of a file that others could write to."""
    return (" Another account may have changed what it holds, or may still hold it open for writing, which `chmod` "
            f"would not undo: move it aside with `mv {path} {to or f'{path}.moved-aside'}`, check what it holds "
            "there, and write it anew, or use another TORVEL_HOME.")


def others_file(name, mode=0o644):
    # What another account owns may hold what it chose, and it may hold the
    # file open: moved aside and written anew (a secret, made anew).
    def build(home):
        needs_root()
        path = _file(home / name, mode, owner=NOBODY)
        return path, (f"its entry {path} is owned by uid {NOBODY}, not by this account (uid {ME}), so that account "
                      "may change it." + (remade(path) if name == ".signing-secret" else rewritten(path)))
    return build


def others_work(home):
    needs_root()
    work = home / "work"
    work.mkdir()
    work.chmod(0o777)
    os.chown(work, NOBODY, NOBODY)
    return work, (f"its entry {work} is owned by uid {NOBODY}, not by this account (uid {ME}), so that account may "
                  "change it." + moved_aside(work))


def owners_mirror_open_to_all(home):
    path = _file(home / "registry-mirror.yaml", 0o666)
    return path, f"others may write to its entry {path} (mode 0666)." + rewritten(path)


def owners_registry_of_a_shared_group(home):
    gid = shared_group()
    if gid is None:
        pytest.skip("this machine has no group that another account shares")
    path = _file(home / "solvers-registry.yaml", 0o664, gid=gid)
    return path, (f"the group {group_name(gid)} (gid {gid}) may write to its entry {path} (mode 0664), and that "
                  "group is not this account's alone." + rewritten(path))


def token_readable_by_others(home):
    # Judged by the token's own reader, which the clients share, before
    # anything is made.
    path = _file(home / "gateway.token", 0o644, TOKEN)
    return path, (f"Refusing the gateway token file {path}: it may be read or written by group or others (mode "
                  "0644), so its token may be known to others. Nothing was changed: remove the file, and a new token "
                  "is made the next time the gateway or a client needs one. A running gateway keeps the token it read "
                  "at its start until it is restarted.")


def secret_with_an_acl_that_lets_another_user_read(home):
    path = _file(home / ".signing-secret", 0o600, "x" * 32)
    set_acl(path, ("user", NOBODY, 4))
    return path, (f"the ACL of its entry {path} lets others read it (user:{NOBODY}:r--), and it holds a secret."
                  + remade(path))


def secret_open_to_all(home):
    path = _file(home / ".signing-secret", 0o666, "x" * 32)
    return path, f"others may write to its entry {path} (mode 0666)." + remade(path)


def remade(path: Path) -> str:
    return (f" Others may know it: remove it with `rm {path}`, and a new one is made when one is next needed (solver "
            "certificates signed with the old one then no longer verify), or use another TORVEL_HOME.")


def mirror_with_an_acl_that_lets_another_user_write(home):
    path = _file(home / "registry-mirror.yaml", 0o644)
    set_acl(path, ("user", NOBODY, 6))
    return path, f"the ACL of its entry {path} lets others write to it (user:{NOBODY}:rw-)." + rewritten(path)


def settings_that_are_a_fifo(home):
    path = home / "config.yaml"
    os.mkfifo(path, 0o600)
    return path, f"its entry {path} is a named pipe (FIFO), not a regular file." + moved_aside(path)


def others_old_log_in_the_log_folder(home):
    needs_root()
    (home / "logs").mkdir(mode=0o700)
    path = _file(home / "logs" / "gateway.log.3", 0o644, "old\n", owner=NOBODY)
    return path, (f"its entry {path} is owned by uid {NOBODY}, not by this account (uid {ME}), so that account "
                  "may change it." + moved_aside(path, to=home / "logs-gateway.log.3.moved-aside"))


def mirror_open_to_all_beside_earlier_moved_aside_ones(home):
    # A folder holds the first name, a file the second: the mend moves onto
    # neither, nor into the folder.
    (home / "registry-mirror.yaml.moved-aside").mkdir()
    _file(home / "registry-mirror.yaml.moved-aside-2", 0o644, "earlier\n")
    path = _file(home / "registry-mirror.yaml", 0o666)
    return path, (f"others may write to its entry {path} (mode 0666)."
                  + rewritten(path, home / "registry-mirror.yaml.moved-aside-3"))


def others_folder_in_the_log_folder(home):
    # Another account's folder leaves the log folder only by a rename in it,
    # or by the hand of root: the log folder itself is moved aside.
    needs_root()
    (home / "logs").mkdir(mode=0o700)
    path = home / "logs" / "cache"
    path.mkdir()
    _file(path / "kept", 0o644, "kept\n")
    os.chown(path, NOBODY, NOBODY)
    return path, (f"its entry {path} is owned by uid {NOBODY}, not by this account (uid {ME}), so that account "
                  "may change it." + moved_aside(home / "logs", "the log folder", to=home / "logs.moved-aside"))


def owners_log_open_to_all(home):
    (home / "logs").mkdir(mode=0o700)
    path = _file(home / "logs" / "gateway.log", 0o666, "old\n")
    return path, f"others may write to its entry {path} (mode 0666)." + rewritten(path, out_of_the_logs(path))


REFUSED = [others_file("registry-mirror.yaml"), others_file("config.yaml"), others_file(".signing-secret", 0o600),
           others_work, owners_mirror_open_to_all, owners_registry_of_a_shared_group, token_readable_by_others,
           secret_with_an_acl_that_lets_another_user_read, secret_open_to_all,
           mirror_with_an_acl_that_lets_another_user_write,
           settings_that_are_a_fifo, others_old_log_in_the_log_folder,
           mirror_open_to_all_beside_earlier_moved_aside_ones, others_folder_in_the_log_folder, owners_log_open_to_all]
REFUSED_IDS = ["another account's registry-mirror.yaml", "another account's config.yaml",
               "another account's .signing-secret", "another account's work", "the owner's mirror open to all",
               "the owner's registry of a shared group", "a token others may read",
               "a secret with an ACL that lets another user read", "a secret open to all",
               "a mirror with an ACL that lets another user write", "settings that are a FIFO",
               "another account's old log in the log folder",
               "a mirror open to all beside earlier moved-aside ones", "another account's folder in the log folder",
               "the owner's log open to all"]


@pytest.mark.parametrize("build", REFUSED, ids=REFUSED_IDS)
def test_the_start_refuses_what_the_home_holds_that_is_not_the_accounts_alone(gw, home, child, folder_entries,
                                                                              build):
    entry, why = build(home)
    before = folder_entries(home)
    error = why if why.startswith("Refusing") else head(home) + why
    assert gw.start_gateway() == {"status": "error", "error": error}
    assert not child.started()
    # Nothing made: no token, no log folder, no log, no work folder, and
    # nothing moved.
    assert folder_entries(home) == before
    if (home / "logs").is_dir():
        assert sorted(p.name for p in (home / "logs").iterdir()) == [entry.name]


MEND = re.compile(r"`([^`]+)`")


def paste(error: str) -> str:
    """The last command of a refusal's mend (the move, where it offers more
    than one), run through a shell exactly as printed."""
    commands = MEND.findall(error)
    assert commands, error
    done = subprocess.run(["sh", "-c", commands[-1]], capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, (commands[-1], done.stdout, done.stderr)
    return commands[-1]


def start_pasting_mends(gw, rounds: int = 3):
    """The start's answer once it goes on, each refusal's mend pasted as
    printed before the next start; and the commands pasted. Fails when it
    still refuses after ``rounds`` mends."""
    pasted = []
    for _ in range(rounds + 1):
        answer = gw.start_gateway()
        if not answer.get("error", "").startswith("Cannot start the gateway"):
            return answer, pasted
        pasted.append(paste(answer["error"]))
    raise AssertionError(f"still refused after pasting {pasted}: {answer}")


def moved_to(command: str) -> Path:
    """Where a pasted `mv <from> <to>` put what it moved."""
    words = shlex.split(command)
    assert words[0] == "mv" and len(words) == 3, command
    return Path(words[2])


PASTED = [owners_mirror_open_to_all, owners_registry_of_a_shared_group, mirror_with_an_acl_that_lets_another_user_write,
          mirror_open_to_all_beside_earlier_moved_aside_ones, others_file("config.yaml"), others_work,
          settings_that_are_a_fifo, others_old_log_in_the_log_folder, others_folder_in_the_log_folder,
          owners_log_open_to_all]
PASTED_IDS = ["the owner's mirror open to all", "the owner's registry of a shared group",
              "a mirror with an ACL that lets another user write", "a mirror open to all beside earlier moved-aside ones",
              "another account's config.yaml", "another account's work", "settings that are a FIFO",
              "another account's old log in the log folder", "another account's folder in the log folder",
              "the owner's log open to all"]


@pytest.mark.parametrize("build", PASTED, ids=PASTED_IDS)
def test_each_printed_mend_pasted_as_printed_leads_to_a_start(gw, home, child, folder_entries, build):
    entry, _ = build(home)
    held = folder_entries(entry.parent)[entry.name]
    earlier = {p.name: folder_entries(home)[p.name] for p in home.glob("*.moved-aside*")}
    answer, pasted = start_pasting_mends(gw)
    assert answer["error"].startswith("Gateway failed to start"), answer
    assert child.started()
    assert len(pasted) == 1, pasted
    # What was unfit is kept whole where the mend put it, out of where the
    # start looks (what the start made there anew is the account's alone),
    # beside what earlier mends put aside.
    if os.path.lexists(entry):
        st = os.lstat(entry)
        assert (st.st_uid, st.st_mode & 0o022) == (ME, 0), entry
    aside = moved_to(pasted[0])
    assert not aside.is_relative_to(home / "logs")
    kept = aside if aside.name != "logs.moved-aside" else aside / entry.name
    assert folder_entries(kept.parent)[kept.name] == held
    for name, before in earlier.items():
        assert folder_entries(home)[name] == before


def test_a_log_link_into_a_folder_open_to_all_is_mended_by_its_move(gw, home, child, tmp_path):
    open_folder = tmp_path / "kept"
    open_folder.mkdir()
    open_folder.chmod(0o777)
    target = _file(open_folder / "gateway.log", 0o644, "kept\n")
    (home / "logs").mkdir(mode=0o700)
    (home / "logs" / "gateway.log").symlink_to(target)
    answer, pasted = start_pasting_mends(gw)
    assert answer["error"].startswith("Gateway failed to start"), answer
    assert pasted == [f"mv {home / 'logs' / 'gateway.log'} {home / 'logs-gateway.log.moved-aside'}"]
    assert os.readlink(home / "logs-gateway.log.moved-aside") == str(target)
    assert target.read_text() == "kept\n"


def test_the_acl_mend_of_a_work_folder_that_needs_no_setfacl_lets_the_start_go_on(gw, home, child):
    # A folder is still mended by its mode: `chmod g-w` masks the ACL.
    work = home / "work"
    work.mkdir(mode=0o700)
    set_acl(work, ("user", NOBODY, 7))
    answer = gw.start_gateway()
    assert answer["error"] == head(home) + (
        f"the ACL of its entry {work} lets others write to it (user:{NOBODY}:rwx). Remove that entry with `setfacl "
        f"-x u:{NOBODY} {work}`, or mask it with `chmod g-w {work}`, or use another TORVEL_HOME.")
    subprocess.run(["sh", "-c", MEND.findall(answer["error"])[-1]], check=True, timeout=30)
    assert gw.start_gateway()["error"].startswith("Gateway failed to start")
    assert child.started()
    assert work.is_dir()


def _owners_files(home, mode, gid=None):
    for name in ("solvers-registry.yaml", "registry-mirror.yaml", "config.yaml", ".version"):
        _file(home / name, mode, gid=gid)


@pytest.mark.parametrize("kind", ["0644", "0600", "0664 of the private group", "own work folder",
                                  "a link to a file of the account's"])
def test_the_start_goes_on_with_the_accounts_own_entries(gw, home, child, tmp_path, kind):
    if kind == "0664 of the private group":
        gid = private_group()
        if gid is None:
            pytest.skip("this account's primary group is not its alone here")
        _owners_files(home, 0o664, gid)
    elif kind == "own work folder":
        (home / "work").mkdir(mode=0o700)
    elif kind == "a link to a file of the account's":
        target = _file(tmp_path / "kept" / "mirror.yaml", 0o644)
        (home / "registry-mirror.yaml").symlink_to(target)
    else:
        _owners_files(home, int(kind, 8))
    _file(home / "gateway.token", 0o600, TOKEN)
    _file(home / ".signing-secret", 0o600, "x" * 32)
    answer = gw.start_gateway()
    assert answer["status"] == "error" and answer["error"].startswith("Gateway failed to start"), answer
    assert child.started()
    assert (home / "gateway.token").read_text() == TOKEN
    # The work root is there, the account's alone.
    assert (home / "work").stat().st_mode & 0o7777 == 0o700


def test_a_log_folder_that_is_a_file_is_answered_not_raised(gw, home, child):
    # Its entries cannot be looked at; the open of the log says why.
    logs = _file(home / "logs", 0o644, "kept\n")
    assert gw.start_gateway() == {"status": "error", "error": f"Cannot append to the gateway log {logs}/gateway.log: "
                                                              "Not a directory"}
    assert not child.started()
    assert logs.read_text() == "kept\n"


# ---------------------------------------------------------------- the work root and the log folder elsewhere


def test_a_work_root_that_another_account_made_first_in_a_sticky_folder_is_refused(gw, home, child, tmp_path,
                                                                                   settings):
    needs_root()
    sticky = tmp_path / "scratch"
    sticky.mkdir()
    sticky.chmod(0o1777)
    work = sticky / "work"
    work.mkdir(mode=0o700)  # made first, by the other account
    os.chown(work, NOBODY, NOBODY)
    settings(TORVEL_WORK_ROOT=work)
    assert gw.start_gateway() == {"status": "error", "error": (
        f"Cannot start the gateway with the work folder {work} (TORVEL_WORK_ROOT): it is owned by uid {NOBODY}, not "
        f"by this account (uid {ME}). Use a TORVEL_WORK_ROOT of this account's own.")}
    assert not child.started()
    assert sorted(os.listdir(home)) == []  # no token, no log folder


def test_a_work_root_not_yet_there_is_made_for_the_account_alone(gw, home, child, tmp_path, settings):
    sticky = tmp_path / "scratch"
    sticky.mkdir()
    sticky.chmod(0o1777)
    work = sticky / "new" / "work"
    settings(TORVEL_WORK_ROOT=work)
    old = os.umask(0)  # the folders are the account's alone whatever the umask
    try:
        answer = gw.start_gateway()
    finally:
        os.umask(old)
    assert answer["error"].startswith("Gateway failed to start")
    assert child.started()
    for folder in (work, work.parent):
        st = folder.stat()
        assert (st.st_uid, st.st_mode & 0o7777) == (ME, 0o700)
    assert not (home / "work").exists()


def test_a_work_root_on_a_way_open_to_all_is_refused(gw, home, child, tmp_path, settings):
    open_folder = tmp_path / "open"
    open_folder.mkdir()
    open_folder.chmod(0o777)
    work = open_folder / "work"
    settings(TORVEL_WORK_ROOT=work)
    assert gw.start_gateway() == {"status": "error", "error": (
        f"Cannot start the gateway with the work folder {work} (TORVEL_WORK_ROOT): others may write to the folder "
        f"{open_folder} on the way to it (mode 0777), which is not sticky, so they may replace what is in it. Take "
        f"that right away with `chmod go-w {open_folder}`, or use another TORVEL_WORK_ROOT.")}
    assert not child.started()
    assert not work.exists()


@pytest.mark.parametrize("case", ["open to all", "another account's dispatch log", "not there yet"])
def test_a_log_folder_elsewhere_is_judged_as_the_home_is(gw, home, child, tmp_path, settings, case):
    logs = tmp_path / "elsewhere" / "logs"
    if case != "not there yet":
        logs.mkdir(parents=True, mode=0o700)
    if case == "open to all":
        logs.chmod(0o777)
        expected = (f"others may write to it (mode 0777). Make it this account's alone with `chmod go-w {logs}`, "
                    "or use another TORVEL_LOG_DIR.")
    elif case == "another account's dispatch log":
        needs_root()
        entry = _file(logs / "dispatch.jsonl", 0o644, "{}\n", owner=NOBODY)
        expected = (f"its entry {entry} is owned by uid {NOBODY}, not by this account (uid {ME}), so that account "
                    "may change it." + moved_aside(entry, setting="TORVEL_LOG_DIR", to=out_of_the_logs(entry)))
    settings(TORVEL_LOG_DIR=logs)
    answer = gw.start_gateway()
    if case == "not there yet":
        assert answer["error"].startswith("Gateway failed to start")
        st = logs.stat()
        assert (st.st_uid, st.st_mode & 0o7777) == (ME, 0o700)
        # The gateway's own output still goes to the home's log folder.
        assert answer["error"] == f"Gateway failed to start (check {home / 'logs' / 'gateway.log'})"
        return
    assert answer == {"status": "error",
                      "error": f"Cannot start the gateway with the log folder {logs} (TORVEL_LOG_DIR): {expected}"}
    assert not child.started()
    assert sorted(os.listdir(home)) == []
    if case == "another account's dispatch log":
        # Pasted, the mend takes it out of the log folder, and the start goes on.
        paste(answer["error"])
        assert gw.start_gateway()["error"].startswith("Gateway failed to start")
        assert child.started()
        assert out_of_the_logs(entry).read_text() == "{}\n"


@pytest.mark.parametrize("setting, what, through", [
    ("TORVEL_WORK_ROOT", "work", None), ("TORVEL_LOG_DIR", "log", None), ("TORVEL_HOME", None, None),
    ("TORVEL_WORK_ROOT", "work", "a link"),
], ids=["work root", "log folder", "home", "work root through a link"])
def test_a_way_that_goes_back_up_from_a_missing_folder_is_answered_before_anything_is_made(gw, home, child, tmp_path,
                                                                                          settings, monkeypatch,
                                                                                          setting, what, through):
    # A ".." after a folder that is not there (in the setting, or in a link
    # on the way): the way can be neither judged nor made, which the answer
    # says, with a mend that leads to a start.
    base = tmp_path / "b"
    base.mkdir()
    folder, missing = f"{base}/new/a/../b", f"{base}/new/a"
    if through:
        (base / "link").symlink_to("new/a/../b")
        folder = f"{base}/link"
    if setting == "TORVEL_HOME":
        monkeypatch.setattr(gw, "TORVEL_HOME", Path(folder))
        head = f"Cannot start the gateway in the folder {folder}: "
    else:
        settings(**{setting: folder})
        head = f"Cannot start the gateway with the {what} folder {folder} ({setting}): "
    before = sorted(os.listdir(base))
    answer = gw.start_gateway()
    assert answer == {"status": "error", "error": (
        f'{head}the folder {missing}, which ".." in its path goes back up from, is missing, so the way to it cannot '
        f"be walked. Make that folder first with `mkdir -p {missing}`, or use another {setting}.")}
    assert not child.started()
    assert os.listdir(home) == []  # no token, no log folder
    assert sorted(os.listdir(base)) == before  # nothing on the way

    subprocess.run(shlex.split(answer["error"].split("`")[1]), check=True, timeout=10)
    assert gw.start_gateway()["error"].startswith("Gateway failed to start")
    assert child.started()
    assert (base / "new" / "b").is_dir()


# ---------------------------------------------------------------- the products folder


def _products_of_another_account(base):
    needs_root()
    products = base / "products"
    products.mkdir(mode=0o755)
    os.chown(products, NOBODY, NOBODY)
    return products, (f"it is owned by uid {NOBODY}, not by this account (uid {ME}). Use a TORVEL_PRODUCTS_DIR of "
                      "this account's own.")


def _products_open_to_all(base):
    products = base / "products"
    products.mkdir()
    products.chmod(0o777)
    return products, (f"others may write to it (mode 0777). Make it this account's alone with `chmod go-w "
                      f"{products}`, or use another TORVEL_PRODUCTS_DIR.")


def _products_in_a_folder_open_to_all(base):
    open_folder = base / "open"
    open_folder.mkdir()
    open_folder.chmod(0o777)
    products = open_folder / "products"
    products.mkdir(mode=0o700)
    return products, (f"others may write to the folder {open_folder} on the way to it (mode 0777), which is not "
                      f"sticky, so they may replace what is in it. Take that right away with `chmod go-w "
                      f"{open_folder}`, or use another TORVEL_PRODUCTS_DIR.")


@pytest.mark.parametrize("build", [_products_of_another_account, _products_open_to_all,
                                   _products_in_a_folder_open_to_all],
                         ids=lambda build: build.__name__.strip("_").replace("_", " "))
def test_a_products_folder_that_is_not_the_accounts_alone_is_refused_at_start(gw, home, child, tmp_path, settings,
                                                                             build):
    products, why = build(tmp_path)
    settings(TORVEL_PRODUCTS_DIR=products)
    assert gw.start_gateway() == {"status": "error", "error": (
        f"Cannot start the gateway with the products folder {products} (TORVEL_PRODUCTS_DIR): {why}")}
    assert not child.started()
    assert os.listdir(home) == [] and os.listdir(products) == []  # no token, no log folder


@pytest.mark.parametrize("products_at", ["missing", "missing with its folder", "the account's"])
def test_a_products_folder_that_is_missing_or_the_accounts_alone_lets_the_start_go_on(gw, home, child, tmp_path,
                                                                                     settings, products_at):
    products = tmp_path / ("none" if products_at == "missing with its folder" else "") / "products"
    if products_at == "the account's":
        products.mkdir(mode=0o755)
    settings(TORVEL_PRODUCTS_DIR=products)
    assert gw.start_gateway()["error"].startswith("Gateway failed to start")
    assert child.started()
    # One that is missing is left to the facade and the runs to make.
    assert products.exists() == (products_at == "the account's")


# ---------------------------------------------------------------- a log link's whole way


@pytest.mark.parametrize("target_is", ["the owner's file", "another account's link to the owner's private file"])
def test_a_log_link_into_a_folder_open_to_all_is_refused_and_its_target_untouched(gw, home, child, tmp_path,
                                                                                 target_is):
    private = _file(tmp_path / "private" / "notes.txt", 0o600, "private\n")
    private.parent.chmod(0o700)
    open_folder = tmp_path / "kept"
    open_folder.mkdir()
    open_folder.chmod(0o777)
    target = open_folder / "gateway.log"
    if target_is == "the owner's file":
        _file(target, 0o644, "kept\n")
    else:
        needs_root()
        target.symlink_to(private)
        os.lchown(target, NOBODY, NOBODY)
    logs = home / "logs"
    logs.mkdir(mode=0o700)
    log = logs / "gateway.log"
    log.symlink_to(target)
    answer = gw.start_gateway()
    assert answer == {"status": "error", "error": head(home) + (
        f"its entry {log} is a symbolic link to {target}; others may write to the folder {open_folder} on the way "
        f"to it (mode 0777), which is not sticky, so they may replace what is in it. Take that right away with "
        f"`chmod go-w {open_folder}`, or use another TORVEL_HOME. Or move the link aside with `mv {log} "
        f"{home}/logs-gateway.log.moved-aside`.")}
    assert not child.started()
    assert private.read_text() == "private\n"
    assert sorted(os.listdir(logs)) == ["gateway.log"]
    if target_is == "the owner's file":
        assert target.read_text() == "kept\n"


@pytest.mark.parametrize("slipped_in", ["a link to the owner's private file", "a file of its own"])
def test_what_another_account_slips_in_at_a_missing_log_target_after_the_judgment_gets_nothing(
        gw, home, child, tmp_path, monkeypatch, slipped_in):
    # The log links to a file not there yet in a sticky folder (as /tmp):
    # the way is fit, and another account may add entries there. It adds
    # one at the target once the start has judged the log (the token is
    # read between the two), and the start must not write to it.
    needs_root()
    private = _file(tmp_path / "private" / "notes.txt", 0o600, "private\n")
    private.parent.chmod(0o700)
    sticky = tmp_path / "sticky"
    sticky.mkdir()
    sticky.chmod(0o1777)
    target = sticky / "owner.log"
    logs = home / "logs"
    logs.mkdir(mode=0o700)
    log = logs / "gateway.log"
    log.symlink_to(target)
    read_token = gw._gateway_token

    def token_then_slip_in():
        if slipped_in == "a file of its own":
            _file(target, 0o644, "its own\n", owner=NOBODY)
        else:
            target.symlink_to(private)
            os.lchown(target, NOBODY, NOBODY)
        return read_token()

    monkeypatch.setattr(gw, "_gateway_token", token_then_slip_in)
    answer = gw.start_gateway()
    assert answer == {"status": "error", "error": (
        f"Cannot append to the gateway log {log}: it is a symbolic link that does not lead, by a way of this "
        "account's alone, to a regular file of this account's that no one else may write to, so it is not "
        "followed")}
    assert not child.started()
    assert private.read_text() == "private\n"
    if slipped_in == "a file of its own":
        assert target.read_text() == "its own\n"


def test_a_log_link_to_the_owners_file_in_a_sticky_folder_is_written_through(gw, home, child, tmp_path):
    sticky = tmp_path / "sticky"
    sticky.mkdir()
    sticky.chmod(0o1777)
    target = _file(sticky / "owner.log", 0o644, "kept\n")
    logs = home / "logs"
    logs.mkdir(mode=0o700)
    (logs / "gateway.log").symlink_to(target)
    answer = gw.start_gateway()
    assert answer["error"].startswith("Gateway failed to start"), answer
    assert child.started()
    assert target.read_text().startswith("kept\n")


# ---------------------------------------------------------------- what the system writes in the home


WRITE_ALL = r"""
import json, os, sys
os.umask(int(sys.argv[1], 8))
from torvel_platform.core import gateway_control, paths, solver, solver_seal
paths.check_version_upgrade()
solver_seal._load_or_create_secret()
solver._save_user_registry({})
gateway_control._gateway_token()
sys.executable = sys.argv[2]  # no gateway may be started
answers = []
for _ in range(2):  # the second start judges the log the first one made
    try:
        answers.append(gateway_control.start_gateway())
    except FileNotFoundError:
        answers.append("went on")
home = str(paths.TORVEL_HOME)
modes = {}
for folder, _, names in os.walk(home):
    for name in names:
        modes[os.path.relpath(os.path.join(folder, name), home)] = os.stat(os.path.join(folder, name)).st_mode & 0o7777
print(json.dumps({"answers": answers, "modes": modes}))
"""


@pytest.mark.parametrize("umask", ["000", "002"])
def test_what_the_system_writes_in_the_home_passes_its_own_judgment_whatever_the_umask(tmp_path, umask):
    home = tmp_path / "home"
    env = {"TORVEL_HOME": str(home), "TORVEL_GATEWAY_PORT": str(free_port())}
    done = run_snippet(WRITE_ALL, env=env, unset=("TORVEL_WORK_ROOT", "TORVEL_LOG_DIR"),
                       args=[umask, str(tmp_path / "no-interpreter")])
    out = json.loads(done.stdout)
    assert out["answers"] == ["went on", "went on"]
    written = {".version", ".signing-secret", "solvers-registry.yaml", "gateway.token", "logs/gateway.log"}
    assert written <= set(out["modes"])
    for name, mode in out["modes"].items():
        assert not mode & 0o022, (name, oct(mode))
    for name in (".signing-secret", "gateway.token"):
        assert out["modes"][name] == 0o600


# ---------------------------------------------------------------- another account's hold on the owner's file


IMAGE = "reg.example/aero-rans:1"
EVIL = "evil.example/aero-rans:9"

HOLD = r"""
import os, sys, time
path, ready, go, done, mapping = sys.argv[1:6]
fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
os.write(fd, mapping.encode())
open(ready, "w").close()
deadline = time.monotonic() + 120
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.05)
# After the owner's mend, through the descriptor it kept.
os.lseek(fd, 0, 0)
os.ftruncate(fd, 0)
os.write(fd, mapping.encode())
os.close(fd)
open(done, "w").close()
"""


@pytest.fixture
def shared_home(gw, monkeypatch, settings):
    """A home folder of this account's (mode 0755, which no one else may
    write to) that another account reaches, in the system's temporary
    folder; the module's TORVEL_HOME rebound to it; removed at teardown."""
    from support.unprivileged import shared_temp

    folder = Path(tempfile.mkdtemp(prefix="torvel-owner-", dir=shared_temp()))
    try:
        folder.chmod(0o755)
        home = folder / "home"
        home.mkdir(mode=0o755)
        home.chmod(0o755)
        monkeypatch.setattr(gw, "TORVEL_HOME", home)
        yield home
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _open_to_all(path):
    path.chmod(0o666)


def _of_its_group(path):
    os.chown(path, -1, NOBODY)  # the other account's own group
    path.chmod(0o664)


def _its_acl(path):
    path.chmod(0o644)
    set_acl(path, ("user", NOBODY, 6))


@pytest.mark.parametrize("opened_by", [_open_to_all, _of_its_group, _its_acl],
                         ids=["mode 0666", "0664 of a group of that account's", "an ACL entry of that account's"])
def test_the_pasted_mend_takes_another_accounts_hold_on_the_mirror_away(gw, shared_home, other_account, fake_bin,
                                                                        lsof_lists, tmp_path, monkeypatch, opened_by):
    from support.registry_docs import contract, dump
    from support.usd_product import build_product
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    if shutil.which("setpriv") is None:
        pytest.skip("the other account's process is started with setpriv")
    home = shared_home
    products = tmp_path / "products"
    build_product(products, "car1", layers=("prototype", "design_intent"))
    monkeypatch.setenv("TORVEL_PRODUCTS_DIR", str(products))
    _file(home / "solvers-registry.yaml", 0o644, dump({"solvers": {"aero": {"image": IMAGE}}}))
    mirror = _file(home / "registry-mirror.yaml", 0o644, "{}\n")
    opened_by(mirror)
    solver_yaml = {"/solver/solver.yaml": dump(contract("Aero", entrypoint=["solve", "--case", "/case"]))}
    fake_bin.configure(
        "docker",
        images={ref: {"Architecture": "amd64", "Os": "linux", "RepoDigests": [ref.split(":")[0] + "@sha256:" + "cd" * 32]}
                for ref in (IMAGE, EVIL)},
        files={IMAGE: solver_yaml, EVIL: solver_yaml},
        runs={ref: {"result": {"status": "success", "cd": 0.3, "converged": True}} for ref in (IMAGE, EVIL)},
    )

    # The other account writes its mapping, and keeps the file open.
    signals = other_account.folder / "tmp"
    ready, go, done = signals / "ready", signals / "go", signals / "done"
    holder = other_account.popen("-c", HOLD, str(mirror), str(ready), str(go), str(done), f"aero: {EVIL}\n")
    started = None
    try:
        assert eventually(ready.exists, timeout=60), "the other account did not open the mirror"
        assert mirror.read_text() == f"aero: {EVIL}\n"
        answer = gw.start_gateway()
        assert answer["status"] == "error", answer
        paste(answer["error"])
        # The other account writes again, through the descriptor it holds.
        go.touch()
        assert eventually(done.exists, timeout=60), "the other account did not write again"
        answer, _ = start_pasting_mends(gw)
        if "pid" in answer:
            started = answer["pid"]
        assert answer["status"] == "started", answer
        result = SolverMCPClient().simulate(domain="aero", product_name="car1", solver="aero",
                                            case_yaml="speed: 30\n")
        lsof_lists(answer["port"], started)  # the fake lsof names the gateway it started
        stopped = gw.stop_gateway()
        assert stopped == {"status": "stopped", "pid": started}, stopped
        started = None
    finally:
        kill_and_reap(holder, group=True)
        if started is not None:
            kill_and_reap(started, group=True)
    docker = fake_bin.calls("docker")
    assert not [argv for argv in docker if any("evil.example" in word for word in argv)], docker
    assert result["status"] == "success", result
    assert [argv for argv in docker if argv[:1] == ["run"] and IMAGE in argv], docker
