"""Starting the gateway process and the start on demand.

The child here is a stand-in interpreter (``sys.executable`` pointed at a
small script) that records how it was started, prints some lines and exits
without listening: it shows what the starter hands the child and how it
reads a start that failed.
"""

import json
import os
import platform
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from support.fresh import run_snippet
from support.groups import group_name, private_group, shared_group
from support.httpserver import Response
from support.ports import free_port, kill_and_reap, wait_listening
from support.acls import set_acl
from support.unprivileged import shared_temp

FAKE_INTERPRETER = r"""
import fcntl, json, os, sys, time
output = [{"append": bool(flags & os.O_APPEND), "blocking": not flags & os.O_NONBLOCK}
          for flags in (fcntl.fcntl(fd, fcntl.F_GETFL) for fd in (1, 2))]
with open(os.environ["FAKE_CHILD_RECORD"], "w") as fh:
    json.dump({"argv": sys.argv[1:], "pid": os.getpid(), "sid": os.getsid(0), "output": output,
               "root": os.environ.get("TORVEL_ROOT"), "has_root": "TORVEL_ROOT" in os.environ,
               "home": os.environ.get("TORVEL_HOME")}, fh)
for i in range(1, int(os.environ.get("FAKE_CHILD_LINES", "0")) + 1):
    print(f"line {i}", flush=True)
time.sleep(float(os.environ.get("FAKE_CHILD_SLEEP", "0")))
sys.exit(1)
"""


@pytest.fixture
def fake_child(tmp_path, monkeypatch, gateway_logs):
    """The gateway child is a recording stand-in; ``fake_child.record()``
    gives what it saw. Settings: lines printed, seconds to stay alive."""
    script = tmp_path / "fake-python"
    script.write_text(f"#!{sys.executable}\n{FAKE_INTERPRETER}")
    script.chmod(0o755)
    record = tmp_path / "child.json"
    monkeypatch.setattr(sys, "executable", str(script))
    monkeypatch.setenv("FAKE_CHILD_RECORD", str(record))
    pids = []

    class Child:
        logs = gateway_logs
        log = gateway_logs / "gateway.log"

        def set(self, lines=0, sleep=0):
            monkeypatch.setenv("FAKE_CHILD_LINES", str(lines))
            monkeypatch.setenv("FAKE_CHILD_SLEEP", str(sleep))

        def started(self):
            """Whether a child was started (asked once the start has answered)."""
            return record.exists()

        def record(self):
            deadline = time.monotonic() + 10  # a child still starting writes it soon
            while not record.exists() and time.monotonic() < deadline:
                time.sleep(0.02)
            data = json.loads(record.read_text())
            pids.append(data["pid"])
            return data

    child = Child()
    child.set()
    yield child
    for pid in pids:
        kill_and_reap(pid)


@pytest.fixture
def idle_port(gw, gateway_at):
    return gateway_at(free_port())


def test_child_that_exits_reports_the_log_tail(gw, idle_port, fake_child, monkeypatch, tmp_path):
    monkeypatch.setenv("TORVEL_LOG_DIR", str(tmp_path / "elsewhere"))
    fake_child.set(lines=40)
    started = time.monotonic()
    answer = gw.start_gateway()
    assert time.monotonic() - started < 3  # ends after the poll that sees the child gone
    tail = "\n".join(f"line {i}" for i in range(26, 41))
    assert answer == {"status": "error", "error": f"Gateway failed to start (check {fake_child.log})\n{tail}"}
    seen = fake_child.record()
    assert seen["argv"] == ["-m", "torvel_platform.mcp.gateway", "--port", str(idle_port), "--host", "127.0.0.1"]
    assert seen["sid"] == seen["pid"]  # a session of its own
    assert seen["output"] == [{"append": True, "blocking": True}] * 2  # the log, as it writes to a file
    # The log folder that the settings name is made for the account alone
    # (the gateway writes its dispatch log there); the start's own output
    # goes to the home's log folder all the same.
    assert (tmp_path / "elsewhere").stat().st_mode & 0o7777 == 0o700
    assert os.listdir(tmp_path / "elsewhere") == []


def test_empty_log_ends_the_message_at_the_parenthesis(gw, idle_port, fake_child):
    assert gw.start_gateway() == {"status": "error", "error": f"Gateway failed to start (check {fake_child.log})"}


def test_bind_address_is_passed_unchanged(gw, gateway_at, fake_child, monkeypatch):
    port = gateway_at(free_port(), "127.0.0.2")
    gw.start_gateway()
    assert fake_child.record()["argv"][-4:] == ["--port", str(port), "--host", "127.0.0.2"]


@pytest.mark.parametrize("root", [None, "", "/srv/workspace"])
def test_torvel_root_is_kept_or_set_to_the_workspace(gw, idle_port, fake_child, monkeypatch, root):
    if root is None:
        monkeypatch.delenv("TORVEL_ROOT", raising=False)
    else:
        monkeypatch.setenv("TORVEL_ROOT", root)
    gw.start_gateway()
    seen = fake_child.record()
    assert seen["has_root"]
    assert seen["root"] == (str(Path.cwd().resolve()) if root is None else root)
    assert ("TORVEL_ROOT" in os.environ) == (root is not None)  # the caller's own environment is unchanged


def test_windows_child_gets_no_session_of_its_own(gw, idle_port, fake_child, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    gw.start_gateway()
    assert fake_child.record()["sid"] == os.getsid(0)


def test_oversized_log_is_rotated_before_the_child_writes(gw, idle_port, fake_child):
    fake_child.logs.mkdir(parents=True)
    with open(fake_child.log, "wb") as fh:
        fh.truncate(20 * 1024 * 1024)
    fake_child.set(lines=2)
    gw.start_gateway()
    assert (fake_child.logs / "gateway.log.1").stat().st_size == 20 * 1024 * 1024
    assert fake_child.log.read_text() == "line 1\nline 2\n"


@pytest.mark.slow
def test_child_that_never_answers_is_left_running(gw, idle_port, fake_child):
    fake_child.set(lines=1, sleep=60)
    started = time.monotonic()
    answer = gw.start_gateway()
    assert 14.5 < time.monotonic() - started < 25
    assert answer == {"status": "error", "error": f"Gateway failed to start (check {fake_child.log})\nline 1"}
    os.kill(fake_child.record()["pid"], 0)  # still there


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def test_errors_of_the_start_reach_the_caller(gw, idle_port, fake_child, monkeypatch):
    monkeypatch.setattr(sys, "executable", str(fake_child.logs / "no-such-interpreter"))
    before = open_descriptors()
    with pytest.raises(FileNotFoundError):
        gw.start_gateway()
    assert fake_child.log.exists()  # opened for appending, then closed
    assert open_descriptors() == before

    import torvel_platform.core.workspace as workspace

    def broken():
        raise RuntimeError("no workspace")

    monkeypatch.setattr(workspace, "workspace_root", broken)
    with pytest.raises(RuntimeError, match="no workspace"):
        gw.start_gateway()


START_IN_CHILD = r"""
import json, os, sys, time
from torvel_platform.core import gateway_control as gc
sys.executable = sys.argv[1]  # no gateway may be started
if len(sys.argv) > 2:  # a reader holds the FIFO open, so that it opens for writing
    reader = os.open(sys.argv[2], os.O_RDONLY | os.O_NONBLOCK)
descriptors = sorted(os.listdir("/proc/self/fd"))
started = time.monotonic()
answer = gc.start_gateway()
print(json.dumps({"answer": answer, "seconds": time.monotonic() - started,
                  "descriptors_kept": sorted(os.listdir("/proc/self/fd")) == descriptors}))
"""

# A link is refused as a link unless it leads to a regular file (a link to
# nothing is refused saying so, below).
NOT_A_FILE = {"fifo": "a named pipe (FIFO)", "fifo with a reader": "a named pipe (FIFO)",
              "folder": "a folder", "link to a fifo": "a symbolic link",
              "link to a fifo with a reader": "a symbolic link", "link to a folder": "a symbolic link"}


@pytest.mark.parametrize("kind", list(NOT_A_FILE))
def test_a_log_that_is_not_a_regular_file_is_an_error_at_once(tmp_path, odd_entry, folder_entries, kind):
    # In a child with a time-out: a start that blocks on the log must not
    # hold the tests.
    logs = tmp_path / "home" / "logs"
    logs.mkdir(parents=True)
    log = odd_entry(kind.removesuffix(" with a reader"), logs / "gateway.log")
    before = folder_entries(logs)
    env = dict(os.environ, TORVEL_HOME=str(tmp_path / "home"), TORVEL_GATEWAY_PORT=str(free_port()))
    argv = [sys.executable, "-c", START_IN_CHILD, str(tmp_path / "no-interpreter")]
    if kind.endswith(" with a reader"):
        argv.append(str(log))
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=40)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["answer"] == {
        "status": "error",
        "error": f"Cannot append to the gateway log {log}: it is {NOT_A_FILE[kind]}, not a regular file"}
    assert out["seconds"] < 5
    assert out["descriptors_kept"]
    assert folder_entries(logs) == before
    assert not (tmp_path / "no-such-file").exists()  # nothing made through a dangling link


def pasted(answer: dict) -> None:
    """Runs the one command of an answer's mend (between backquotes) as a
    person pastes it, split as a shell splits it."""
    command = answer["error"].split("`")[1]
    subprocess.run(shlex.split(command), check=True, timeout=10)


@pytest.mark.parametrize("target", ["no-such-file", "no-such-folder/gateway.log"])
def test_a_log_link_to_nothing_is_refused_saying_so_and_its_mend_leads_to_a_start(gw, idle_port, fake_child,
                                                                                 tmp_path, folder_entries, target):
    fake_child.logs.mkdir()
    log = fake_child.log
    log.symlink_to(tmp_path / target)
    before = folder_entries(fake_child.logs)
    answer = gw.start_gateway()
    assert answer == {"status": "error", "error": (
        f"Cannot append to the gateway log {log}: it is a symbolic link to {tmp_path / target}, which does not "
        f"exist. Remove the link with `rm {log}`, and the next start makes a new log in its place.")}
    assert not fake_child.started()
    assert folder_entries(fake_child.logs) == before
    assert not (tmp_path / target).exists() and not (tmp_path / "no-such-folder").exists()

    pasted(answer)
    fake_child.set(lines=1)
    assert gw.start_gateway() == {"status": "error", "error": f"Gateway failed to start (check {log})\nline 1"}
    assert not log.is_symlink() and log.read_text() == "line 1\n"


def test_a_log_that_links_to_a_regular_file_is_written_through(gw, idle_port, fake_child, odd_entry, tmp_path):
    # The log kept on another disk through a link: the child's output is
    # appended to the file it leads to, and the tail is read there.
    fake_child.logs.mkdir()
    odd_entry("link to a file", fake_child.log)
    fake_child.set(lines=2)
    assert gw.start_gateway() == {
        "status": "error", "error": f"Gateway failed to start (check {fake_child.log})\nlinked\nline 1\nline 2"}
    assert fake_child.log.is_symlink()
    assert (tmp_path / "linked.log").read_text() == "linked\nline 1\nline 2\n"


# ---------------------------------------------------------------- links of the log folder

NOBODY = 65534


def _owned_by(path, owner):
    """Give ``path`` (a link itself, not its target) to ``owner``: "this
    account", "another account" (root only, else the test is skipped), "a
    shared group" (a group another account has as its primary group; skipped
    where there is none) or "the private group" (the account's own private
    group; skipped where its primary group is not its alone)."""
    if owner == "another account":
        if os.geteuid() != 0:
            pytest.skip("only root gives a file to another account")
        os.lchown(path, NOBODY, NOBODY)
    elif owner in ("a shared group", "the private group"):
        gid = shared_group() if owner == "a shared group" else private_group()
        if gid is None:
            pytest.skip(f"this machine has no {owner.split(' ', 1)[1]} for this account")
        os.lchown(path, -1, gid)


@pytest.fixture
def owners_file(tmp_path):
    """A file of the account's that no one else may read, which a link in
    the log folder leads to."""
    target = tmp_path / "private" / "notes.txt"
    target.parent.mkdir(mode=0o700)
    target.write_text("private\n")
    target.chmod(0o600)
    return target


LOGS_OPEN_TO_OTHERS = ("Cannot start the gateway in the folder {logs}: others may write to it (mode 0777). Make it "
                       "this account's alone with `chmod go-w {logs}`, or use another TORVEL_HOME.")

LOG_LINKS = [
    # (who made the link, the log folder's mode and owner, the answer; None:
    # the link is followed)
    ("another account", 0o777, "this account", LOGS_OPEN_TO_OTHERS),
    ("another account", 0o700, "this account",
     "Cannot start the gateway in the folder {home}: its entry {log} is a symbolic link owned by uid 65534, which is "
     "neither this account (uid {me}) nor root, so that account may replace it. Move the link aside with `mv {log} "
     "{home}/logs-gateway.log.moved-aside`, or use another TORVEL_HOME."),
    ("this account", 0o777, "this account", LOGS_OPEN_TO_OTHERS),
    ("this account", 0o1770, "the private group", None),
    ("this account", 0o775, "the private group", None),
    ("this account", 0o755, "another account",
     "Cannot start the gateway in the folder {logs}: it is owned by uid 65534, not by this account (uid {me}). Use a "
     "TORVEL_HOME of this account's own."),
    ("this account", 0o700, "this account", None),
    ("this account", 0o755, "this account", None),
]


@pytest.mark.parametrize("link_owner, folder_mode, folder_owner, problem", LOG_LINKS)
def test_a_log_link_is_followed_only_when_it_is_the_accounts_own(gw, idle_port, fake_child, owners_file,
                                                                 folder_entries, link_owner, folder_mode,
                                                                 folder_owner, problem):
    logs = fake_child.logs
    logs.mkdir()
    fake_child.log.symlink_to(owners_file)
    _owned_by(fake_child.log, link_owner)
    _owned_by(logs, folder_owner)
    logs.chmod(folder_mode)
    fake_child.set(lines=1)
    before = folder_entries(logs)
    answer = gw.start_gateway()
    if problem is None:
        # Followed, as a log kept on another disk is.
        assert answer == {"status": "error",
                          "error": f"Gateway failed to start (check {fake_child.log})\nprivate\nline 1"}
        assert owners_file.read_text() == "private\nline 1\n"
        return
    assert answer == {"status": "error", "error": problem.format(me=os.geteuid(), logs=logs, log=fake_child.log,
                                                                 home=logs.parent)}
    assert not fake_child.started()
    assert owners_file.read_text() == "private\n"
    assert owners_file.stat().st_mode & 0o7777 == 0o600
    assert folder_entries(logs) == before


@pytest.mark.parametrize("live_size, refused", [(20 * 1024 * 1024, True), (5, False)],
                         ids=["the rotation would move it", "no rotation"])
def test_a_backup_link_of_another_account_stops_the_rotation(gw, idle_port, fake_child, owners_file, folder_entries,
                                                             live_size, refused):
    logs = fake_child.logs
    logs.mkdir()
    with open(fake_child.log, "wb") as fh:
        fh.truncate(live_size)
    backup = logs / "gateway.log.1"
    backup.symlink_to(owners_file)
    _owned_by(backup, "another account")
    before = folder_entries(logs)
    answer = gw.start_gateway()
    # Another account's entry in the log folder is refused whether or not the
    # rotation would move it: nothing is moved, nothing started.
    assert answer == {"status": "error", "error": (
        f"Cannot start the gateway in the folder {logs.parent}: its entry {backup} is a symbolic link owned by uid "
        f"65534, which is neither this account (uid {os.geteuid()}) nor root, so that account may replace it. Move "
        f"the link aside with `mv {backup} {logs.parent}/logs-gateway.log.1.moved-aside`, or use another "
        "TORVEL_HOME.")}
    assert not fake_child.started()
    assert folder_entries(logs) == before
    assert owners_file.read_text() == "private\n"


FOLDER_LINKS = [
    # (who made the link "logs", the home folder's mode and group, the answer;
    # None: the link is followed)
    ("another account", 0o700, "this account",
     "Cannot append to the gateway log {log}: its folder {logs} is a symbolic link owned by uid 65534, not by this "
     "account (uid {me}), so it is not followed"),
    ("this account", 0o777, "this account",
     "Cannot start the gateway in the folder {home}: others may write to it (mode 0777). Make it this account's "
     "alone with `chmod go-w {home}`, or use another TORVEL_HOME."),
    ("this account", 0o700, "this account", None),
    ("this account", 0o775, "the private group", None),
]


@pytest.mark.parametrize("link_owner, home_mode, home_group, problem", FOLDER_LINKS,
                         ids=["another account's", "in a folder open to all", "the account's own",
                              "in a folder of the private group"])
def test_a_log_folder_link_is_followed_only_when_it_is_the_accounts_own(gw, idle_port, fake_child, torvel_home,
                                                                        tmp_path, folder_entries, link_owner,
                                                                        home_mode, home_group, problem):
    # The home folder's "logs" is a link to a private folder of the account's
    # that holds a log of its own (another home's, say).
    home, logs = Path(torvel_home), fake_child.logs
    home.mkdir(parents=True, exist_ok=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    (elsewhere / "gateway.log").write_text("private\n")
    before = folder_entries(elsewhere)
    saved = home.stat()
    logs.symlink_to(elsewhere)
    try:
        _owned_by(logs, link_owner)
        _owned_by(home, home_group)
        home.chmod(home_mode)
        fake_child.set(lines=1)
        answer = gw.start_gateway()
    finally:
        os.chown(home, -1, saved.st_gid)
        home.chmod(saved.st_mode & 0o7777)
        logs.unlink()
    if problem is None:
        # Followed, as a log kept on another disk is.
        assert answer == {"status": "error",
                          "error": f"Gateway failed to start (check {fake_child.log})\nprivate\nline 1"}
        assert (elsewhere / "gateway.log").read_text() == "private\nline 1\n"
        return
    assert answer == {"status": "error", "error": problem.format(me=os.geteuid(), logs=logs, home=home,
                                                                 log=fake_child.log)}
    assert not fake_child.started()
    assert folder_entries(elsewhere) == before


# ---------------------------------------------------------------- folders of the account's alone

MINE, OTHER, SHARED, PRIVATE = "this account", "another account", "a shared group", "the private group"
BIG = 20 * 1024 * 1024


@pytest.fixture
def start_home(gw, tmp_path, monkeypatch):
    """A home folder of the test's own (the module's TORVEL_HOME rebound to
    it), mode 0700, with a log folder, mode 0700, that holds a log the start
    would rotate and one backup."""
    home = tmp_path / "home"
    logs = home / "logs"
    logs.mkdir(parents=True)
    home.chmod(0o700)
    logs.chmod(0o700)
    with open(logs / "gateway.log", "wb") as fh:
        fh.truncate(BIG)
    (logs / "gateway.log.1").write_text("backup\n")
    monkeypatch.setattr(gw, "TORVEL_HOME", home)
    return home


def _set_folder(path: Path, mode: int, owner: str) -> None:
    _owned_by(path, owner)
    path.chmod(mode)


def folder_refusal(folder: Path, fault: str) -> str:
    """The start's refusal of ``folder`` for ``fault``: "owner" (uid 65534),
    "others" or "group" (by the folder's mode and group as they are)."""
    st = os.stat(folder)
    mode = f"{st.st_mode & 0o7777:04o}"
    head = f"Cannot start the gateway in the folder {folder}: "
    mend = f" Make it this account's alone with `chmod go-w {folder}`, or use another TORVEL_HOME."
    if fault == "owner":
        return head + f"it is owned by uid {NOBODY}, not by this account (uid {os.geteuid()}). Use a TORVEL_HOME of " \
                      "this account's own."
    if fault == "others":
        return head + f"others may write to it (mode {mode})." + mend
    return head + (f"its group {group_name(st.st_gid)} (gid {st.st_gid}) may write to it (mode {mode}), and that "
                   "group is not this account's alone.") + mend


@pytest.mark.parametrize(
    "home_is, logs_are, refused, fault",
    [
        # (the home's mode and owner or group, the log folder's (None: not
        # there yet), which folder is refused, why)
        ((0o777, MINE), (0o700, MINE), "home", "others"),
        ((0o777, MINE), None, "home", "others"),
        ((0o770, SHARED), (0o700, MINE), "home", "group"),
        ((0o700, MINE), (0o777, MINE), "logs", "others"),
        ((0o700, MINE), (0o720, SHARED), "logs", "group"),
        ((0o777, OTHER), (0o700, MINE), "home", "owner"),
        ((0o700, MINE), (0o700, OTHER), "logs", "owner"),
        ((0o777, MINE), (0o777, MINE), "home", "others"),
    ],
    ids=["home open to all", "home open to all, no log folder yet", "home of a shared group", "logs open to all",
         "logs of a shared group", "home of another account, open to all", "logs of another account",
         "both open to all"],
)
def test_the_start_refuses_folders_that_are_not_the_accounts_alone(gw, idle_port, fake_child, start_home,
                                                                   folder_entries, home_is, logs_are, refused, fault):
    # Another account that may write in the home or its log folder may swap
    # the log folder for a link to a folder of the account's while the start
    # rotates: nothing is made, moved, written or started there.
    home, logs = start_home, start_home / "logs"
    if logs_are is None:
        for entry in logs.iterdir():
            entry.unlink()
        logs.rmdir()
    else:
        _set_folder(logs, *logs_are)
    _set_folder(home, *home_is)
    before = folder_entries(logs) if logs_are else None
    answer = gw.start_gateway()
    assert answer == {"status": "error", "error": folder_refusal(home if refused == "home" else logs, fault)}
    assert not fake_child.started()
    assert sorted(p.name for p in home.iterdir()) == (["logs"] if logs_are else [])  # no token, no log folder
    if logs_are:
        assert folder_entries(logs) == before


START_IN_A_GROUP_HOME = r"""
import json, os, sys
os.environ["TORVEL_GATEWAY_PORT"] = sys.argv[1]
from torvel_platform.core import gateway_control as gc
sys.executable = sys.argv[2]  # no gateway may be started
os.chmod(gc.TORVEL_HOME, 0o770)
print(json.dumps({"answer": gc.start_gateway(), "entries": sorted(os.listdir(gc.TORVEL_HOME))}))
"""


def test_a_primary_group_that_other_accounts_share_is_not_the_accounts_alone(other_account):
    # The unprivileged account's home is open to its own primary group, which
    # is another account's primary group too (or lists other members).
    if private_group(NOBODY) is not None:
        pytest.skip(f"the primary group of uid {NOBODY} is its alone on this machine")
    home = other_account.home
    done = other_account.python("-c", START_IN_A_GROUP_HOME, str(free_port()),
                                str(other_account.folder / "no-interpreter"))
    assert done.returncode == 0, done.stderr
    gid = os.stat(home).st_gid
    mend = f" Make it this account's alone with `chmod go-w {home}`, or use another TORVEL_HOME."
    assert json.loads(done.stdout) == {"answer": {"status": "error", "error": (
        f"Cannot start the gateway in the folder {home}: its group {group_name(gid)} (gid {gid}) may write to it "
        f"(mode 0770), and that group is not this account's alone.{mend}")}, "entries": []}


START_IN_OWN_HOME = r"""
import json, os, sys
os.environ["TORVEL_GATEWAY_PORT"] = sys.argv[1]
from torvel_platform.core import gateway_control as gc
sys.executable = sys.argv[2]  # no gateway may be started
print(json.dumps({"answer": gc.start_gateway(), "entries": sorted(os.listdir(gc.TORVEL_HOME))}))
"""


START_IN_OWN_HOME_WITH = r"""
import json, os, sys
os.environ["TORVEL_GATEWAY_PORT"] = sys.argv[1]
from torvel_platform.core import gateway_control as gc
sys.executable = sys.argv[2]
print(json.dumps(gc.start_gateway()))
"""


def test_a_log_link_of_roots_is_followed_as_the_accounts_own_is(other_account):
    # Root (this test) made the link in the other account's log folder, to a
    # log of that account's own: the judgment of the log folder's entries
    # takes a link of root's as it takes the account's, and so does the open
    # of the log.
    home = other_account.home
    logs, kept = home / "logs", home / "kept.log"
    logs.mkdir(mode=0o700)
    kept.write_text("kept\n")
    kept.chmod(0o600)
    for path in (logs, kept):
        os.chown(path, NOBODY, NOBODY)
    (logs / "gateway.log").symlink_to(kept)
    assert os.lstat(logs / "gateway.log").st_uid == 0
    # The child is echo: it writes its arguments to the log and ends.
    port = free_port()
    done = other_account.python("-c", START_IN_OWN_HOME_WITH, str(port), shutil.which("echo"))
    assert done.returncode == 0, done.stderr
    line = f"-m torvel_platform.mcp.gateway --port {port} --host 127.0.0.1"
    log = logs / "gateway.log"
    assert json.loads(done.stdout) == {"status": "error",
                                       "error": f"Gateway failed to start (check {log})\nkept\n{line}"}
    assert kept.read_text() == f"kept\n{line}\n"


def test_a_log_folder_of_another_account_that_this_one_may_not_read_is_refused(other_account):
    # Left in the unprivileged account's home by another account (root here),
    # closed to all but its owner: what it is still tells whose it is.
    logs = other_account.home / "logs"
    logs.mkdir()
    logs.chmod(0o700)
    done = other_account.python("-c", START_IN_OWN_HOME, str(free_port()),
                                str(other_account.folder / "no-interpreter"))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"answer": {"status": "error", "error": (
        f"Cannot start the gateway in the folder {logs}: it is owned by uid {os.geteuid()}, not by this account "
        f"(uid {NOBODY}). Use a TORVEL_HOME of this account's own.")}, "entries": ["logs"]}


@pytest.mark.parametrize("home_is, logs_are", [((0o700, MINE), (0o755, MINE)), ((0o775, PRIVATE), (0o775, PRIVATE))],
                         ids=["the account's alone", "the account's private group may write"])
def test_the_start_goes_on_in_folders_of_the_accounts_alone(gw, idle_port, fake_child, start_home, home_is,
                                                            logs_are):
    home, logs = start_home, start_home / "logs"
    _set_folder(logs, *logs_are)
    _set_folder(home, *home_is)
    fake_child.set(lines=1)
    log = logs / "gateway.log"
    assert gw.start_gateway() == {"status": "error", "error": f"Gateway failed to start (check {log})\nline 1"}
    assert fake_child.started()
    assert log.read_text() == "line 1\n"
    assert (logs / "gateway.log.1").stat().st_size == BIG and (logs / "gateway.log.2").read_text() == "backup\n"
    assert (home / "gateway.token").exists()


@pytest.mark.parametrize("target_mode", [0o700, 0o777])
def test_a_home_reached_through_a_link_is_judged_by_the_folder_it_reaches(gw, idle_port, fake_child, start_home,
                                                                          tmp_path, monkeypatch, target_mode):
    link = tmp_path / "home-link"
    link.symlink_to(start_home)
    start_home.chmod(target_mode)
    monkeypatch.setattr(gw, "TORVEL_HOME", link)
    answer = gw.start_gateway()
    if target_mode == 0o700:
        log = link / "logs" / "gateway.log"
        assert answer == {"status": "error", "error": f"Gateway failed to start (check {log})"}
        assert fake_child.started()
    else:
        assert answer == {"status": "error", "error": folder_refusal(link, "others")}
        assert not fake_child.started()


def test_start_on_demand_tells_of_a_folder_it_refuses(gw, idle_port, fake_child, start_home, capsys):
    start_home.chmod(0o777)
    message = folder_refusal(start_home, "others")
    assert gw.ensure_gateway() == {"status": "error", "error": message}
    assert capsys.readouterr().out.splitlines() == [
        f"MCP Gateway not running \u2014 starting it on port {idle_port} ...",
        f"Could not start the MCP Gateway: {message}",
        "Start it manually with: torvel gateway start",
    ]
    assert not fake_child.started()


# ---------------------------------------------------------------- folders the start makes


FIRST_START = r"""
import json, os, sys
os.umask(0)
from torvel_platform.core import gateway_control, paths, solver, solver_seal
sys.executable = sys.argv[2]  # no gateway may be started
try:
    {"start": gateway_control.start_gateway, "token": gateway_control._gateway_token,
     "version marker": paths.check_version_upgrade, "signing secret": solver_seal._load_or_create_secret,
     "registry": lambda: solver._save_user_registry({})}[sys.argv[1]]()
except FileNotFoundError:
    pass  # the start found no interpreter
print(json.dumps({path: os.stat(path).st_mode & 0o7777 for path in sys.argv[3:] if os.path.exists(path)}))
"""


@pytest.mark.parametrize("call", ["start", "token", "version marker", "signing secret", "registry"])
@pytest.mark.parametrize("home_there", [False, True], ids=["new home", "home there"])
def test_folders_made_under_umask_000_are_the_accounts_alone(tmp_path, call, home_there):
    # In a fresh interpreter, so that the umask stays there. A folder that
    # was there keeps its mode.
    parent, home = tmp_path / "new", tmp_path / "new" / "home"
    if home_there:
        home.mkdir(parents=True)
        home.chmod(0o755)
    env = {"TORVEL_HOME": str(home), "TORVEL_GATEWAY_PORT": str(free_port())}
    folders = [parent, home, home / "logs"]
    done = run_snippet(FIRST_START, env=env, args=[call, str(tmp_path / "no-interpreter"), *map(str, folders)])
    modes = {Path(path): mode for path, mode in json.loads(done.stdout).items()}
    expected = {parent: 0o755, home: 0o755} if home_there else {parent: 0o700, home: 0o700}
    if call == "start":
        expected[home / "logs"] = 0o700
    assert modes == expected


# ---------------------------------------------------------------- something already answers


@pytest.fixture
def answering(http_server, gateway_at, fake_bin, gateway_logs, own_health):
    """A loopback server answers on the gateway port as this account's
    gateway does; lsof cannot name it."""
    gateway_at(http_server.port)
    http_server.route("/health", body=own_health)
    fake_bin.configure("lsof", exit=1)
    return http_server


def test_running_gateway_is_reused_and_nothing_is_touched(gw, answering, gateway_logs, monkeypatch):
    gateway_logs.mkdir()
    with open(gateway_logs / "gateway.log", "wb") as fh:
        fh.truncate(20 * 1024 * 1024)
    monkeypatch.setattr(sys, "executable", "/nonexistent/python")  # no child may be started
    assert gw.start_gateway() == {"status": "already_running", "port": answering.port, "pid": -1}
    assert sorted(p.name for p in gateway_logs.iterdir()) == ["gateway.log"]


def test_another_accounts_gateway_is_refused_before_any_file(gw, answering, gateway_logs, tables):
    tables([("127.0.0.1", answering.port, 65534)])
    answer = gw.start_gateway()
    assert answer["status"] == "error" and list(answer) == ["status", "error"]
    assert "owned by nobody (uid 65534)" in answer["error"]
    assert not gateway_logs.exists()


@pytest.mark.parametrize("conflict", [None, "the gateway on port 1 is owned by svc"])
def test_answer_after_the_child_died_is_not_started(gw, idle_port, fake_child, monkeypatch, conflict):
    probes = iter([None, 4242, 4242, 4242])
    monkeypatch.setattr(gw, "_is_gateway_running", lambda: next(probes))
    monkeypatch.setattr(gw, "_gateway_owner_conflict", lambda port: conflict)
    answer = gw.start_gateway()
    if conflict is None:
        assert answer == {"status": "already_running", "port": idle_port, "pid": 4242}
    else:
        assert answer == {"status": "error", "error": conflict}


CHILD, OTHER = "the child", "another process"


@pytest.mark.parametrize(
    "health, lsof, expected",
    [
        # /health: "plain" is no gateway's answer, "no pid" the gateway's
        # without a pid, else the gateway's naming that process.
        # The host tool names the process that serves: not this start's child.
        ("no pid", OTHER, ("already_running", OTHER)),
        ("plain", OTHER, "other program"),
        # The host tool cannot name it: the gateway's own answer does; when
        # nothing names it, the child that still runs is taken to serve.
        ("no pid", None, ("started", CHILD)),
        (OTHER, None, ("already_running", OTHER)),
        (CHILD, None, ("started", CHILD)),
    ],
    ids=["gateway of this account", "plain server", "no pid anywhere", "pid in /health of another",
         "pid in /health of the child"],
)
def test_what_answers_while_the_child_starts_is_judged(gw, http_server, gateway_at, fake_bin, lsof_lists, fake_child,
                                                      monkeypatch, own_health, other_program_message, process_state,
                                                      health, lsof, expected):
    # Nothing answered at first; while this start's child is still alive,
    # a server takes the port. Only this start's own child makes the start
    # good; when another process serves, the child is waited for and reaped.
    # (The fake lsof is made before the child's stand-in interpreter is put
    # in place, so that it runs on the real one.)
    gateway_at(http_server.port)
    pids = {OTHER: os.getpid(), CHILD: None}

    def answer_health(request):
        pids[CHILD] = fake_child.record()["pid"]
        return Response(200, own_health if health == "no pid" else dict(own_health, pid=pids[health]))

    if health != "plain":
        http_server.route("/health", answer_health)
    if lsof is None:
        fake_bin.configure("lsof", exit=1)
    else:
        lsof_lists(http_server.port, pids[lsof])
    fake_child.set(sleep=2)
    probes = iter([lambda: None])  # then the real probe
    real_probe = gw._is_gateway_running
    monkeypatch.setattr(gw, "_is_gateway_running", lambda: next(probes, real_probe)())
    monkeypatch.setattr(gw, "_gateway_port_takes_connections", lambda: False)  # the server came up just after
    answer = gw.start_gateway()
    child = fake_child.record()["pid"]
    pids[CHILD] = child
    if expected == "other program":
        assert answer == {"status": "error", "error": other_program_message(http_server.port)}
    elif expected[0] == "started":
        assert answer == {"status": "started", "port": http_server.port, "pid": child, "log": str(fake_child.log)}
    else:
        assert answer == {"status": "already_running", "port": http_server.port, "pid": pids[expected[1]]}
    if answer["status"] != "started":
        assert process_state(child) is None  # the child that lost the port is gone and reaped


@pytest.mark.parametrize("call", ["start_gateway", "ensure_gateway"])
def test_a_gateway_that_begins_to_answer_after_the_probe_is_reused(gw, http_server, gateway_at, lsof_lists,
                                                                   fake_child, monkeypatch, own_health, capsys, call):
    # Detection found nothing; by the time the port is tried again, a gateway
    # of this account (another start's) answers on it. It is judged as one
    # found running, not as a silent port, and nothing is started.
    gateway_at(http_server.port)
    http_server.route("/health", body=dict(own_health, pid=os.getpid()))
    lsof_lists(http_server.port, os.getpid())
    probes = iter([lambda: None])  # then the real probe
    real_probe = gw._is_gateway_running
    monkeypatch.setattr(gw, "_is_gateway_running", lambda: next(probes, real_probe)())
    expected = {"status": "already_running", "port": http_server.port}
    if call == "start_gateway":
        expected["pid"] = os.getpid()
    assert getattr(gw, call)() == expected
    assert capsys.readouterr().out == ""
    assert not fake_child.logs.exists()


# ---------------------------------------------------------------- on demand


def test_own_gateway_is_reused_silently(gw, answering, capsys, monkeypatch):
    monkeypatch.setattr(gw, "start_gateway", lambda: pytest.fail("no start expected"))
    assert gw.ensure_gateway() == {"status": "already_running", "port": answering.port}
    assert capsys.readouterr().out == ""


def test_other_version_warns_on_the_first_reuse_only(gw, answering, capsys, own_health):
    answering.route("/health", body=dict(own_health, version="0.0.1-old"))
    first = gw.ensure_gateway()
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and lines[0].startswith("\u26a0 MCP Gateway is running 0.0.1-old, this CLI is ")
    assert gw.ensure_gateway() == first == {"status": "already_running", "port": answering.port}
    assert capsys.readouterr().out == ""


def test_another_accounts_gateway_is_not_used(gw, answering, tables, capsys, monkeypatch):
    tables([("127.0.0.1", answering.port, 65534)])
    monkeypatch.setattr(gw, "start_gateway", lambda: pytest.fail("no start expected"))
    answer = gw.ensure_gateway()
    message = answer["error"]
    assert answer == {"status": "error", "error": message} and "nobody (uid 65534)" in message
    assert capsys.readouterr().out == f"Could not use the MCP Gateway: {message}\n"
    # Named from the socket tables before any request: no probe, no version
    # check.
    assert answering.requests == []
    assert gw._GATEWAY_VERSION_CHECKED is False


@pytest.mark.parametrize("call", ["start_gateway", "ensure_gateway"])
def test_another_accounts_listener_that_answers_nothing_is_named_before_it_is_asked(gw, gateway_at, listeners,
                                                                                     gateway_logs, monkeypatch,
                                                                                     capsys, call):
    # As the client's check names it: from the socket tables, without a
    # request that would wait on it.
    port = gateway_at(free_port())
    listener = listeners.start(port, unprivileged=True, silent=True, record=True)
    monkeypatch.setattr(sys, "executable", str(gateway_logs / "no-interpreter"))  # no gateway may be started
    message = (f"the gateway on port {port} is owned by {pwd.getpwuid(NOBODY).pw_name} (uid {NOBODY}), not you "
               f"(uid {os.getuid()}). Stop it as that user, or set TORVEL_GATEWAY_PORT to a free port.")
    assert getattr(gw, call)() == {"status": "error", "error": message}
    assert capsys.readouterr().out == ("" if call == "start_gateway" else f"Could not use the MCP Gateway: {message}\n")
    assert listeners.received(listener) == b""
    assert not gateway_logs.exists()


# Started as the gateway module: takes no connection for a while (as a gateway
# paused or held by its work), then hands its listening socket to a new
# process of its own (a fork) and ends; the new process answers /health as
# this account's gateway, without a pid, and writes its pid to a file.
HANDING_OVER = r"""
import getpass, json, os, socket, sys, time
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(64)
time.sleep(float(os.environ["HANDOVER_AFTER_S"]))
parent = os.getpid()
if os.fork():
    os._exit(0)
while os.getppid() == parent:
    time.sleep(0.01)
record = os.environ["HANDOVER_RECORD"]
with open(record + ".part", "w") as fh:
    fh.write(str(os.getpid()))
os.rename(record + ".part", record)
health = json.dumps({"status": "healthy", "owner": {
    "uid": os.getuid(), "user": getpass.getuser(), "home": os.environ["TORVEL_HOME"]}}).encode()
while True:
    c, _ = s.accept()
    try:
        c.settimeout(2)
        if c.recv(65536).startswith(b"GET /health "):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n%s" % (len(health), health))
        else:
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError:
        pass
    c.close()
"""


@pytest.mark.slow
def test_a_gateway_found_after_the_wait_is_named_by_the_pid_that_answers(gw, gateway_at, gateway_logs, tmp_path,
                                                                         monkeypatch):
    # Detection finds nothing answering (about 6 s); the account's own
    # gateway is waited for, and meanwhile another process of the account's
    # takes over its socket and answers. The start names that process, not
    # the one it waited for, which is gone.
    standin = tmp_path / "standin"
    package = standin / "torvel_platform" / "mcp"
    package.mkdir(parents=True)
    (package.parent / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    (package / "gateway.py").write_text(HANDING_OVER)
    record = tmp_path / "new-pid"
    port = gateway_at(free_port())
    monkeypatch.setattr(gw, "_OWN_GATEWAY_WAIT_S", 30.0)
    env = dict(os.environ, PYTHONPATH=str(standin), HANDOVER_AFTER_S="8", HANDOVER_RECORD=str(record),
               TORVEL_HOME=str(gw.TORVEL_HOME))
    first = subprocess.Popen([sys.executable, "-m", "torvel_platform.mcp.gateway", "--port", str(port), "--host",
                              "127.0.0.1"], env=env, start_new_session=True, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_listening("127.0.0.1", port)
        monkeypatch.setattr(sys, "executable", str(gateway_logs / "no-interpreter"))  # no gateway may be started
        answer = gw.start_gateway()
        assert record.exists(), answer
        assert answer == {"status": "already_running", "port": port, "pid": int(record.read_text())}
    finally:
        # The process group holds both, the first one gone or not.
        try:
            os.killpg(first.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        kill_and_reap(first)


@pytest.mark.parametrize(
    "started, lines",
    [
        ({"status": "started", "port": "P", "pid": 4321, "log": "/logs/gateway.log"},
         ["MCP Gateway ready (pid 4321, log /logs/gateway.log). Running in the background."]),
        ({"status": "started"}, ["MCP Gateway ready (pid None, log None). Running in the background."]),
        ({"status": "already_running", "port": "P", "pid": 77}, ["MCP Gateway active on port P"]),
        ({"status": "error", "error": "Gateway failed to start (check x)\nboom\nbang"},
         ["Could not start the MCP Gateway: Gateway failed to start (check x)", "boom", "bang",
          "Start it manually with: torvel gateway start"]),
        ({"status": "error", "error": "the gateway on port 8100 is owned by svc (uid 1), not you (uid 2)."},
         ["Could not start the MCP Gateway: the gateway on port 8100 is owned by svc (uid 1), not you (uid 2).",
          "Start it manually with: torvel gateway start"]),
    ],
)
def test_start_on_demand_tells_what_it_did(gw, idle_port, capsys, monkeypatch, started, lines):
    started = {k: (idle_port if v == "P" else v) for k, v in started.items()}
    monkeypatch.setattr(gw, "start_gateway", lambda: started)
    assert gw.ensure_gateway() is started
    expected = [f"MCP Gateway not running \u2014 starting it on port {idle_port} ..."]
    expected += [line.replace(" P", f" {idle_port}") for line in lines]
    assert capsys.readouterr().out.splitlines() == expected


def test_start_on_demand_of_a_child_that_fails(gw, idle_port, fake_child, capsys):
    fake_child.set(lines=1)
    answer = gw.ensure_gateway()
    assert answer == {"status": "error", "error": f"Gateway failed to start (check {fake_child.log})\nline 1"}
    assert capsys.readouterr().out.splitlines() == [
        f"MCP Gateway not running \u2014 starting it on port {idle_port} ...",
        f"Could not start the MCP Gateway: Gateway failed to start (check {fake_child.log})",
        "line 1",
        "Start it manually with: torvel gateway start",
    ]


# ---------------------------------------------------------------- the way to the home folder




def way_refusal(home: Path, kind: str, at: Path) -> str:
    """The start's refusal of the folder ``home`` (the home, or its log
    folder) for what is wrong at ``at`` on the way to it: "link" (another
    account's link), "owner" (a folder of another account), "others" (a
    folder others may write), "acl user" (an ACL entry of uid 65534 on the
    folder itself), "acl group" (the same for a group, on a folder on the
    way)."""
    head = f"Cannot start the gateway in the folder {home}: "
    me = os.geteuid()
    if kind == "link":
        return head + (f"the symbolic link {at} on the way to it is owned by uid {NOBODY}, which is neither this "
                       f"account (uid {me}) nor root, so that account may replace it. Use a TORVEL_HOME that is not "
                       "reached through it.")
    if kind == "owner":
        return head + (f"the folder {at} on the way to it is owned by uid {NOBODY}, which is neither this account "
                       f"(uid {me}) nor root, so that account may replace what is in it. Use a TORVEL_HOME that is "
                       "not reached through it.")
    if kind == "others":
        return head + (f"others may write to the folder {at} on the way to it (mode 0777), which is not sticky, so "
                       f"they may replace what is in it. Take that right away with `chmod go-w {at}`, or use another "
                       "TORVEL_HOME.")
    if kind == "acl user":
        return head + (f"its ACL lets others write to it (user:{NOBODY}:rwx). Remove that entry with `setfacl -x "
                       f"u:{NOBODY} {at}`, or mask it with `chmod g-w {at}`, or use another TORVEL_HOME.")
    return head + (f"the ACL of the folder {at} on the way to it lets others write to it (group:{NOBODY}:rwx), and "
                   f"it is not sticky, so they may replace what is in it. Remove that entry with `setfacl -x "
                   f"g:{NOBODY} {at}`, or mask it with `chmod g-w {at}`, or use another TORVEL_HOME.")


def _folder(path: Path, mode: int) -> Path:
    path.mkdir(parents=True, exist_ok=True)
    path.chmod(mode)
    return path


# Each case builds its home under the test's folder ``base`` and gives the
# configured home, the folder whose way is refused (the home, or its log
# folder), the entry the refusal names, and the folder that must stay as it
# was.
def _their_link_in_a_sticky_folder(base):
    # Made by another account before the start, in a folder like /tmp, and
    # pointing at a private folder of the owner's: once the start had looked,
    # it could point it at a folder of its own.
    target = _folder(base / "private", 0o700)
    link = _folder(base / "sticky", 0o1777) / "home"
    link.symlink_to(target)
    os.lchown(link, NOBODY, NOBODY)
    return link, link, link, target


def _home_in_a_folder_open_to_all(base):
    home = _folder(_folder(base / "open", 0o777) / "home", 0o700)
    return home, home, home.parent, home


def _home_in_a_folder_of_another_account(base):
    theirs = _folder(base / "theirs", 0o755)
    os.chown(theirs, NOBODY, NOBODY)
    home = _folder(theirs / "home", 0o700)
    return home, home, theirs, home


def _own_link_to_a_home_whose_folder_is_open(base):
    home = _folder(_folder(base / "open", 0o777) / "home", 0o700)
    link = base / "home-link"
    link.symlink_to(home)
    return link, link, home.parent, home


def _home_with_an_acl_for_another_user(base):
    home = _folder(base / "home", 0o700)
    set_acl(home, ("user", NOBODY, 7))
    return home, home, home, home


def _folder_on_the_way_with_an_acl_for_a_group(base):
    way = _folder(base / "shared", 0o755)
    set_acl(way, ("group", NOBODY, 7))
    home = _folder(way / "home", 0o700)
    return home, home, way, home


def _own_log_folder_link_into_a_folder_open_to_all(base):
    # The gateway writes its logs there by path, long after the start.
    home = _folder(base / "home", 0o700)
    target = _folder(_folder(base / "open", 0o777) / "logs", 0o700)
    (home / "logs").symlink_to(target)
    return home, home / "logs", target.parent, target


@pytest.mark.parametrize("build, kind", [
    (_their_link_in_a_sticky_folder, "link"),
    (_own_log_folder_link_into_a_folder_open_to_all, "others"),
    (_home_in_a_folder_open_to_all, "others"),
    (_home_in_a_folder_of_another_account, "owner"),
    (_own_link_to_a_home_whose_folder_is_open, "others"),
    (_home_with_an_acl_for_another_user, "acl user"),
    (_folder_on_the_way_with_an_acl_for_a_group, "acl group"),
], ids=lambda value: value.__name__.strip("_").replace("_", " ") if callable(value) else None)
def test_the_start_refuses_a_home_whose_way_another_account_may_change(gw, idle_port, fake_child, tmp_path,
                                                                       monkeypatch, folder_entries, build, kind):
    if os.geteuid() != 0:
        pytest.skip("only root gives a file to another account")
    home, refused, at, kept = build(tmp_path / "way")
    monkeypatch.setattr(gw, "TORVEL_HOME", home)
    before = folder_entries(kept)
    answer = gw.start_gateway()
    assert answer == {"status": "error", "error": way_refusal(refused, kind, at)}
    assert not fake_child.started()
    assert folder_entries(kept) == before == {}  # no log folder, no log
    assert not (home / "gateway.token").exists()


def _home_in_a_sticky_folder(base):
    return _folder(_folder(base / "sticky", 0o1777) / "home", 0o700)


def _own_link_in_a_sticky_folder(base):
    link = _folder(base / "sticky", 0o1777) / "home"
    link.symlink_to(_folder(base / "private", 0o700))
    return link


def _new_home_in_a_sticky_folder(base):
    return _folder(base / "sticky", 0o1777) / "new" / "home"


def _home_with_an_acl_that_lets_another_user_read(base):
    home = _folder(base / "home", 0o700)
    set_acl(home, ("user", NOBODY, 5))
    return home


@pytest.mark.parametrize("build", [_home_in_a_sticky_folder, _own_link_in_a_sticky_folder,
                                   _new_home_in_a_sticky_folder, _home_with_an_acl_that_lets_another_user_read],
                         ids=lambda build: build.__name__.strip("_").replace("_", " "))
def test_the_start_goes_on_where_no_other_account_may_change_the_way(gw, idle_port, fake_child, tmp_path,
                                                                     monkeypatch, build):
    home = build(tmp_path / "way")
    monkeypatch.setattr(gw, "TORVEL_HOME", home)
    log = home / "logs" / "gateway.log"
    assert gw.start_gateway() == {"status": "error", "error": f"Gateway failed to start (check {log})"}
    # The gateway is handed the home folder that was judged.
    assert fake_child.record()["home"] == str(home)
    assert (home / "gateway.token").is_file()
    # A home that was missing is made, with the folder above it, for the
    # account alone.
    for folder in (home, home.parent) if build is _new_home_in_a_sticky_folder else ():
        st = folder.stat()
        assert (st.st_uid, st.st_mode & 0o7777) == (os.geteuid(), 0o700)


RACE_S = 40.0

# Run as another account: makes the missing home folder of the owner's,
# looks at what is in it, and removes it again, as fast as it can.
MAKE_AND_REMOVE = r"""
import json, os, sys, time
home, until = sys.argv[1], time.monotonic() + float(sys.argv[2])
made, found = 0, []
while time.monotonic() < until:
    try:
        os.mkdir(home, 0o777)
        os.chmod(home, 0o777)
    except OSError:
        continue
    made += 1
    entries = os.listdir(home)
    if entries:
        found.append(sorted(entries))
    try:
        os.rmdir(home)
    except OSError as exc:
        found.append(str(exc))
        break
print(json.dumps({"made": made, "found": found}))
"""


@pytest.fixture
def shared_sticky_folder():
    """A folder like /tmp (root's, mode 1777) in the system's temporary
    folder, which every account reaches; removed at teardown."""
    if os.geteuid() != 0:
        pytest.skip("only root starts another account's process")
    folder = Path(tempfile.mkdtemp(prefix="torvel-sticky-", dir=shared_temp()))
    folder.chmod(0o1777)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.slow
@pytest.mark.alone
def test_a_home_that_another_account_makes_meanwhile_gets_nothing_of_the_owners(gw, idle_port, fake_child,
                                                                                 monkeypatch, other_account,
                                                                                 shared_sticky_folder):
    # However the race goes, every start answers: the owner's own home, made
    # and judged; another account's home, refused; or a home that changed at
    # every look, refused. Never is anything of the owner's made or written
    # in the other account's folder.
    home = shared_sticky_folder / "home"
    monkeypatch.setattr(gw, "TORVEL_HOME", home)
    racer = other_account.popen("-c", MAKE_AND_REMOVE, str(home), str(RACE_S), stdout=subprocess.PIPE, text=True)
    head = f"Cannot start the gateway in the folder {home}: "
    refusals = {
        "owned": head + f"it is owned by uid {NOBODY}, not by this account (uid {os.geteuid()}). Use a TORVEL_HOME "
                        "of this account's own.",
        "changing": head + f"the entry {home} keeps changing while the start looks at it; another account keeps "
                           "changing it. Use another TORVEL_HOME.",
    }
    answers = {"started": 0, **dict.fromkeys(refusals, 0)}
    try:
        until = time.monotonic() + RACE_S
        while time.monotonic() < until:
            answer = gw.start_gateway()
            assert answer["status"] == "error", answer
            if answer["error"].startswith("Gateway failed to start"):
                answers["started"] += 1
                st = home.stat()
                assert (st.st_uid, st.st_mode & 0o7777) == (os.geteuid(), 0o700)
                shutil.rmtree(home)
            else:
                kind = next((kind for kind, text in refusals.items() if answer["error"] == text), None)
                assert kind is not None, answer
                answers[kind] += 1
        out, _ = racer.communicate(timeout=RACE_S + 30)
    finally:
        kill_and_reap(racer, group=True)
    report = json.loads(out)
    assert report["found"] == [], (report, answers)
    # The other account did make the folder while the owner started.
    assert report["made"] > 0, (report, answers)
