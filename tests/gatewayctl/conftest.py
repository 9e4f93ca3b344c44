"""Fixtures of the gateway control tests: the module with a fresh stale-check
flag, the gateway settings pointed at a test port, what the fake lsof
lists, socket-table files,
listener processes and real gateways that are always stopped at teardown
(from support.listeners and support.gateway), a server whose
answers never end, a port that takes connections and answers nothing, the
gateway processes on a port, the gateway's own /health answer, the refusals of a port
that another program or another account's gateway holds or that gives no
answer in time, and entries
that are not regular files."""

from __future__ import annotations

import getpass
import importlib.metadata
import os
import re
import shutil
import socket
import stat
import struct
import threading
from pathlib import Path

import pytest

from torvel_platform.core import gateway_config as gwconf
from torvel_platform.core import gateway_control as gc
from support.gateway import gateway_process  # noqa: F401
from support.listeners import listeners  # noqa: F401
from support.ports import processes_with


@pytest.fixture
def gw(monkeypatch):
    """The gateway control module; its stale-check flag starts cleared."""
    monkeypatch.setattr(gc, "_GATEWAY_VERSION_CHECKED", False)
    return gc


@pytest.fixture
def gateway_at():
    """``gateway_at(port, host=None)`` points the gateway settings at a test
    port (and bind address); the settings are restored afterwards."""
    saved = {k: os.environ.get(k) for k in ("TORVEL_GATEWAY_PORT", "TORVEL_GATEWAY_HOST")}

    def point(port: int, host: str | None = None):
        os.environ["TORVEL_GATEWAY_PORT"] = str(port)
        if host is None:
            os.environ.pop("TORVEL_GATEWAY_HOST", None)
        else:
            os.environ["TORVEL_GATEWAY_HOST"] = host
        gwconf.gateway_config.cache_clear()
        return port

    yield point
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value
    gwconf.gateway_config.cache_clear()


def lsof_fields(port, *sockets) -> str:
    """lsof's field output (-Fptn) of listening sockets on ``port``: each
    socket (pid, family, address), with the address as lsof prints it ("*"
    for a wildcard; ":<port>" follows unless "{p}" in it stands for the
    port), or a bare pid for (pid, "IPv4", "127.0.0.1"). A process's sockets
    follow its one "p" line."""
    lines, last = [], None
    for socket_ in sockets:
        pid, family, address = socket_ if isinstance(socket_, tuple) else (socket_, "IPv4", "127.0.0.1")
        if pid != last:
            lines.append(f"p{pid}")
            last = pid
        lines += [f"t{family}", "n" + (address if "{p}" in address else address + ":{p}").format(p=port)]
    return "".join(line + "\n" for line in lines)


@pytest.fixture
def lsof_lists(fake_bin):
    """``lsof_lists(port, *sockets, **config)`` has the fake lsof list these
    listening sockets of ``port`` (see ``lsof_fields``), with further
    steering (``sleep``, ``exit``) in ``config``."""

    def configure(port, *sockets, **config):
        fake_bin.configure("lsof", stdout=lsof_fields(port, *sockets), **config)

    return configure


@pytest.fixture
def no_tables(gw, tmp_path, monkeypatch):
    """Socket tables that cannot be read: the gateway's own word decides."""
    monkeypatch.setattr(gw, "_PROC_NET_TCP", (str(tmp_path / "no-tcp"), str(tmp_path / "no-tcp6")))


def _hex_v4(addr: str) -> str:
    return "%08X" % struct.unpack("=I", socket.inet_pton(socket.AF_INET, addr))[0]


def _hex_v6(addr: str) -> str:
    raw = socket.inet_pton(socket.AF_INET6, addr)
    return "".join("%08X" % w for w in struct.unpack("=4I", raw))


@pytest.fixture
def tables(gw, tmp_path, monkeypatch):
    """``tables(rows)`` writes socket-table files as the kernel prints them and
    points the module at them. A row is (address, port, uid) or (address,
    port, uid, state); an address with a colon goes to the IPv6 table."""

    def write(rows, *, v6_table: bool = True):
        lines4 = ["  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"]
        lines6 = ["  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode"]
        for row in rows:
            addr, port, uid = row[:3]
            state = row[3] if len(row) > 3 else "0A"
            if ":" in addr:
                lines6.append(f"   {len(lines6) - 1}: {_hex_v6(addr)}:{port:04X} {'0' * 32}:0000 {state} "
                              f"00000000:00000000 00:00000000 00000000 {uid:>5}        0 {1000 + len(lines6)} 1")
            else:
                lines4.append(f"   {len(lines4) - 1}: {_hex_v4(addr)}:{port:04X} 00000000:0000 {state} "
                              f"00000000:00000000 00:00000000 00000000 {uid:>5}        0 {2000 + len(lines4)} 1")
        t4, t6 = tmp_path / "tcp", tmp_path / "tcp6"
        t4.write_text("\n".join(lines4) + "\n")
        if v6_table:
            t6.write_text("\n".join(lines6) + "\n")
        monkeypatch.setattr(gw, "_PROC_NET_TCP", (str(t4), str(t6)))

    return write


@pytest.fixture
def trickler():
    """``trickler(head)`` listens on a free loopback port and answers every
    connection with ``head`` at once, then with one more byte every half
    second for 20 s: each wait for data is short, the answer does not end in
    time. Returns the port; the server and its connections end with the
    test."""
    stop = threading.Event()
    threads = []
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    server.settimeout(0.1)

    def answer(conn, head):
        with conn:
            conn.settimeout(2)
            try:
                conn.recv(65536)
                conn.sendall(head)
                for _ in range(40):
                    if stop.wait(0.5):
                        break
                    conn.sendall(b" ")
            except OSError:
                pass

    def serve(head):
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            thread = threading.Thread(target=answer, args=(conn, head), daemon=True)
            threads.append(thread)
            thread.start()

    def start(head: bytes) -> int:
        thread = threading.Thread(target=serve, args=(head,), daemon=True)
        threads.append(thread)
        thread.start()
        return server.getsockname()[1]

    try:
        yield start
    finally:
        stop.set()
        for thread in threads:
            thread.join(5)
        server.close()


@pytest.fixture
def mute_port():
    """A loopback port that takes connections and answers nothing: the
    system completes every connection (up to its queue) that this test's
    socket never accepts."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    try:
        yield server.getsockname()[1]
    finally:
        server.close()


@pytest.fixture
def gateways_on(torvel_home):
    """``gateways_on(port)``: the processes of this test run started as the
    gateway on ``port`` (by their command line, and by this run's
    TORVEL_HOME in their environment), pids and command lines."""

    def find(port) -> dict[int, str]:
        return processes_with(Path(torvel_home), where="environ",
                              command=f"-m torvel_platform.mcp.gateway --port {port} ")

    return find


@pytest.fixture
def gateway_logs(torvel_home):
    """The gateway's log folder under TORVEL_HOME, removed before and after;
    the home itself is there (the account's alone), whatever ran before. The
    work folder that a start makes in the home (no TORVEL_WORK_ROOT) goes
    with it, so that no later test of the session finds it."""
    logs = Path(torvel_home) / "logs"
    made = (logs, Path(torvel_home) / "work")
    logs.parent.mkdir(mode=0o700, exist_ok=True)
    for folder in made:
        shutil.rmtree(folder, ignore_errors=True)
    yield logs
    for folder in made:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def own_health(gw):
    """The /health answer of a gateway of this account, of this version."""
    return {"status": "healthy", "version": importlib.metadata.version("torvel"),
            "owner": {"uid": os.getuid(), "user": getpass.getuser(), "home": str(gw.TORVEL_HOME)}}


@pytest.fixture
def other_program_message():
    """``other_program_message(port)``: the refusal for a port that another
    program than the gateway holds."""

    def message(port) -> str:
        return (f"port {port} is held by another program, not the MCP Gateway (it gives no gateway answer on "
                "/health). Stop that program, or set TORVEL_GATEWAY_PORT to a free port.")

    return message


@pytest.fixture
def other_account_message():
    """``other_account_message(port)``: the refusal for a port that another
    account's gateway holds (its /health refuses this account)."""

    def message(port) -> str:
        return (f"port {port} is held by another account's MCP Gateway (it refuses this account on /health). "
                "Stop it as its owner, or set TORVEL_GATEWAY_PORT to a free port.")

    return message


@pytest.fixture
def silent_message():
    """``silent_message(port)``: the refusal for a port that takes connections
    but gives no whole answer on /health in time."""

    def message(port) -> str:
        return (f"port {port} gives no whole answer on /health within 3 s: the MCP Gateway there is busy or hung, "
                "or another program holds it. Stop it (stop_gateway() stops a gateway of yours), or set "
                "TORVEL_GATEWAY_PORT to a free port.")

    return message


# How long the tests wait for the account's own gateway where the length of
# the wait does not matter (the gateway's own tests wait the whole 30 s).
SHORT_OWN_WAIT_S = 2.0


@pytest.fixture
def own_silent_message(gw, monkeypatch):
    """``own_silent_message(port)``: the refusal for this account's own
    gateway that gave no whole answer on /health for the whole wait, which is
    shortened to SHORT_OWN_WAIT_S for the test (gateway control's and the
    host's client's alike)."""
    from torvel_platform.mcp import mcp_client

    monkeypatch.setattr(gw, "_OWN_GATEWAY_WAIT_S", SHORT_OWN_WAIT_S)
    monkeypatch.setattr(mcp_client, "OWNER_WAIT_S", SHORT_OWN_WAIT_S)

    def message(port) -> str:
        return _WaitedText(f"this account's own MCP Gateway on port {port} has given no answer on /health for "
                           f"{SHORT_OWN_WAIT_S:g} s: it is busy or hung. Restart it with stop_gateway(), then "
                           "ensure_gateway().")

    return message


class _WaitedText(str):
    """The refusal after the wait, which names the time measured: equal to
    the same text with any time of at least the wait, since the checks around
    the wait take longer on a loaded machine."""

    def _matches(self, other: str) -> bool:
        head, _, tail = str(self).partition(f"{SHORT_OWN_WAIT_S:g} s:")
        found = re.fullmatch(re.escape(head) + r"(\d+(?:\.\d)?) s:" + re.escape(tail), other)
        return found is not None and float(found.group(1)) >= SHORT_OWN_WAIT_S

    def __eq__(self, other):
        return self._matches(other) if isinstance(other, str) else NotImplemented

    def __ne__(self, other):
        return not self._matches(other) if isinstance(other, str) else NotImplemented

    __hash__ = str.__hash__


def _free_char_major():
    """A character-device major number that no driver of this host has taken."""
    taken, section = set(), None
    for line in Path("/proc/devices").read_text().splitlines():
        if line.endswith(":"):
            section = line
        elif section == "Character devices:" and line.split():
            taken.add(int(line.split()[0]))
    return next((m for m in range(240, 255) if m not in taken), None)


@pytest.fixture
def odd_entry(tmp_path):
    """``odd_entry(kind, path)`` puts something that is not a regular file at
    ``path``: "fifo", "folder", "character device" (a node of a major number
    no driver has taken; root only, else the test is skipped), "dangling
    link", "link to a file" (holding "linked\n"), "link to a fifo" or "link
    to a folder" (the links all pointing into the test's folder)."""

    def make(kind, path: Path):
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "folder":
            path.mkdir()
        elif kind == "character device":
            major = _free_char_major() if os.geteuid() == 0 else None
            if major is None:
                pytest.skip("needs root and a free device number to make a device node")
            try:
                os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(major, 0))
            except PermissionError:
                pytest.skip("device nodes cannot be made here")
        elif kind == "dangling link":
            path.symlink_to(tmp_path / "no-such-file")
        elif kind == "link to a file":
            target = tmp_path / "linked.log"
            target.write_text("linked\n")
            path.symlink_to(target)
        elif kind == "link to a fifo":
            os.mkfifo(tmp_path / "linked-fifo")
            path.symlink_to(tmp_path / "linked-fifo")
        elif kind == "link to a folder":
            (tmp_path / "linked-folder").mkdir()
            path.symlink_to(tmp_path / "linked-folder")
        else:
            raise ValueError(kind)
        return path

    return make


def _entries(folder: Path) -> dict:
    """Every entry of a folder as (kind, contents or link target)."""
    out = {}
    for p in sorted(folder.iterdir()):
        mode = os.lstat(p).st_mode
        if stat.S_ISLNK(mode):
            out[p.name] = ("link", os.readlink(p))
        elif stat.S_ISREG(mode):
            out[p.name] = ("file", p.read_bytes())
        else:
            out[p.name] = (stat.S_IFMT(mode), None)
    return out


@pytest.fixture
def folder_entries():
    """``folder_entries(folder)``: every entry of a folder as (kind, contents
    or link target), to tell that nothing was moved, removed or changed."""
    return _entries


def _process_state(pid):
    """A Linux process's state letter ("Z" once it has exited but is not
    reaped), None once it is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


@pytest.fixture
def process_state():
    return _process_state
