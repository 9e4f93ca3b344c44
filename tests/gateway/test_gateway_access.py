"""Who may call the gateway: the account's token file, the bearer check in
front of the MCP path, the Host check of /health, and failed tool calls sent
as MCP errors."""

from __future__ import annotations

import asyncio
import json
import os
import re
import secrets
import stat
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

from support.gateway import own_token
from support.httpserver import Response
from support.ports import free_port, kill_and_reap
from support.unprivileged import NOBODY
from support.usd_product import build_product

PEER = Path(__file__).resolve().parents[1] / "support" / "gateway_peer.py"
INIT = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
MCP_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
SAVE_CALL = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "save_results",
                        "arguments": {"product_name": "car1", "domain": "aero", "kpis": {"cd": 0.999}}}}
UNAUTHORIZED = b"Unauthorized: send this account's gateway token as 'Authorization: Bearer <token>'.\n"
REFUSED_LINE = "Refused a request without this account's gateway token"
FOREIGN_UID = NOBODY


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home folder of its own for gateway control (and so for the host's
    client), not yet created."""
    from torvel_platform.core import gateway_control

    folder = tmp_path / "own-home"
    monkeypatch.setattr(gateway_control, "TORVEL_HOME", folder)
    return folder


def _state(path: Path):
    """What a refused token file must keep: kind, owner, mode, link target or
    content."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        detail = os.readlink(path)
    elif stat.S_ISREG(st.st_mode):
        detail = path.read_bytes()
    else:
        detail = sorted(os.listdir(path)) if stat.S_ISDIR(st.st_mode) else None
    return stat.S_IFMT(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode), detail


# ---------------------------------------------------------------- the token file


def test_token_is_made_once_and_kept(home):
    token = own_token()

    assert len(token) == 64 and int(token, 16) >= 0
    path = home / "gateway.token"
    st = path.lstat()
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.geteuid()
    assert path.read_text() == token
    assert own_token() == token
    # Published whole under its name: no temporary file is left beside it.
    assert os.listdir(home) == ["gateway.token"]
    # A line break after the digits, as an editor leaves it, is no fault.
    path.write_text(token.upper() + "\n")
    assert own_token() == token.upper()


def _mode(mode):
    def make(path):
        path.write_text(secrets.token_hex(32))
        path.chmod(mode)
    return make


def _content(data):
    def make(path):
        path.write_bytes(data)
        path.chmod(0o600)
    return make


def _foreign_owner(path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another account needs root")
    path.write_text(secrets.token_hex(32))
    path.chmod(0o600)
    os.chown(path, FOREIGN_UID, FOREIGN_UID)


def _link_to_token(path):
    target = path.parent.parent / "elsewhere.token"
    target.write_text(secrets.token_hex(32))
    target.chmod(0o600)
    path.symlink_to(target)


def _dangling_link(path):
    path.symlink_to(path.parent.parent / "not-there.token")


def _folder(path):
    path.mkdir()
    (path / "inside").write_text("x")


BAD_FILES = [
    ("mode 0644", _mode(0o644), "it may be read or written by group or others (mode 0644)"),
    ("group writable", _mode(0o620), "it may be read or written by group or others (mode 0620)"),
    ("another owner", _foreign_owner, f"it is owned by uid {FOREIGN_UID}, not by this account (uid 0)"),
    ("symbolic link", _link_to_token, "it is a symbolic link, not a regular file"),
    ("dangling link", _dangling_link, "it is a symbolic link, not a regular file"),
    ("folder", _folder, "it is a folder, not a regular file"),
    ("fifo", lambda p: os.mkfifo(p, 0o600), "it is a named pipe (FIFO), not a regular file"),
    ("empty", _content(b""), "it is empty"),
    ("too short", _content(b"ab" * 31), "it does not hold a token of 64 hexadecimal digits"),
    ("not hex", _content(b"zz" * 32), "it does not hold a token of 64 hexadecimal digits"),
    ("trailing text", _content(b"ab" * 32 + b"\nextra"), "it does not hold a token of 64 hexadecimal digits"),
    ("huge", _content(b"ab" * 40000), "it does not hold a token of 64 hexadecimal digits"),
]


@pytest.mark.parametrize("make, problem", [case[1:] for case in BAD_FILES], ids=[case[0] for case in BAD_FILES])
def test_unfit_token_file_is_refused_and_left_alone(home, make, problem, monkeypatch):
    from torvel_platform.core import gateway_config, gateway_control
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    home.mkdir()
    path = home / "gateway.token"
    make(path)
    before = _state(path)
    others = sorted(os.listdir(home.parent))
    expected = f"Refusing the gateway token file {path}: {problem}"

    # The start answers the error and starts nothing.
    monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(free_port()))
    gateway_config.gateway_config.cache_clear()
    try:
        answer = gateway_control.start_gateway()
    finally:
        gateway_config.gateway_config.cache_clear()
    assert list(answer) == ["status", "error"] and answer["status"] == "error"
    assert answer["error"].startswith(expected), answer
    assert answer["error"].endswith(
        ". Nothing was changed: remove the file, and a new token is made the next time the gateway or a client "
        "needs one. A running gateway keeps the token it read at its start until it is restarted."), answer
    assert not (home / "logs").exists()

    # The client raises the same text before it sends anything.
    with pytest.raises(RuntimeError) as raised:
        SolverMCPClient(f"http://127.0.0.1:{free_port()}/mcp/").save_results(product_name="car1")
    assert str(raised.value) == answer["error"]

    assert _state(path) == before
    assert sorted(os.listdir(home)) == ["gateway.token"]
    assert sorted(os.listdir(home.parent)) == others


def test_token_whose_folder_others_could_change_is_refused_and_nothing_is_made(home, tmp_path):
    from torvel_platform.core import gateway_control

    tmp_path.chmod(0o777)
    try:
        with pytest.raises(RuntimeError) as raised:
            gateway_control._gateway_token()
    finally:
        tmp_path.chmod(0o700)
    path = home / "gateway.token"
    assert str(raised.value) == (
        f"Cannot use the gateway token file {path} in the folder {home}: others may write to the folder {tmp_path} "
        "on the way to it (mode 0777), which is not sticky, so they may replace what is in it. Take that right away "
        f"with `chmod go-w {tmp_path}`, or use another TORVEL_HOME.")
    assert not home.exists()


@pytest.mark.parametrize("make, problem", [
    (_mode(0o640), "it may be read or written by group or others (mode 0640)"),
    (_folder, "it is a folder, not a regular file"),
])
def test_gateway_does_not_start_with_an_unfit_token_file(tmp_path, make, problem):
    home = tmp_path / "home"
    home.mkdir()
    make(home / "gateway.token")
    before = _state(home / "gateway.token")
    port = free_port()
    env = {**os.environ, "TORVEL_HOME": str(home), "TORVEL_GATEWAY_PORT": str(port)}
    done = subprocess.run([sys.executable, "-m", "torvel_platform.mcp.gateway", "--port", str(port),
                           "--host", "127.0.0.1"], env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert done.returncode != 0
    (line,) = [line for line in done.stderr.splitlines() if "The gateway does not start" in line]
    assert f"Refusing the gateway token file {home / 'gateway.token'}: {problem}" in line
    assert _state(home / "gateway.token") == before


def test_processes_making_the_token_at_once_agree(tmp_path):
    peers = 8
    for round_ in range(3):
        home = tmp_path / f"home{round_}"
        signals = tmp_path / f"signals{round_}"
        signals.mkdir()
        env = {**os.environ, "TORVEL_HOME": str(home)}
        procs = [subprocess.Popen([sys.executable, str(PEER), "token", "--ready", str(signals / f"ready{i}"),
                                   "--go", str(signals / "go")], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
                 for i in range(peers)]
        try:
            deadline = time.monotonic() + 60
            while len(list(signals.glob("ready*"))) < peers and time.monotonic() < deadline:
                assert all(p.poll() is None for p in procs), [p.communicate() for p in procs]
                time.sleep(0.01)
            (signals / "go").touch()
            outputs = [p.communicate(timeout=60) for p in procs]
        finally:
            for p in procs:
                kill_and_reap(p)
        assert [p.returncode for p in procs] == [0] * peers, outputs
        tokens = {out.strip() for out, _ in outputs}
        assert tokens == {(home / "gateway.token").read_text()}, outputs
        assert os.listdir(home) == ["gateway.token"]


# ---------------------------------------------------------------- the bearer check


def test_requests_without_the_token_are_refused(gateway_process, site):
    product = build_product(site.products, "car1", layers=("prototype",))
    before = product.layer("prototype").read_bytes()
    gw = gateway_process(env=site.env())
    wrong = secrets.token_hex(32)
    url = gw.mcp_url

    cases = [
        ("POST", {}, INIT),
        ("POST", {"Authorization": f"Bearer {wrong}"}, INIT),
        ("POST", {"Authorization": f"Bearer {gw.token[:-1]}"}, SAVE_CALL),
        ("POST", {"Authorization": f"Basic {gw.token}"}, SAVE_CALL),
        ("POST", {"Authorization": gw.token}, SAVE_CALL),
        ("POST", {"Authorization": "Bearer"}, SAVE_CALL),
        ("POST", {"Authorization": f"Bearer {wrong}"}, SAVE_CALL),
        ("GET", {}, None),
        # The refusal names the peer the connection comes from, whatever the
        # request says of itself.
        ("POST", {"X-Forwarded-For": "203.0.113.9", "Forwarded": "for=203.0.113.9"}, INIT),
    ]
    for method, headers, body in cases:
        answer = httpx.request(method, url, json=body, headers={**MCP_HEADERS, **headers}, timeout=5.0)
        assert (answer.status_code, answer.content) == (401, UNAUTHORIZED), (headers, answer.text)
        assert answer.headers["www-authenticate"] == "Bearer"
    # Any path but /health, also one the app does not serve.
    assert httpx.get(f"{gw.base_url}/other", timeout=5.0).status_code == 401

    # The right token through another Host: the transport's host check.
    foreign = httpx.post(url, json=INIT, timeout=5.0,
                         headers={**MCP_HEADERS, **gw.auth, "Host": f"evil.example:{gw.port}"})
    assert foreign.status_code == 421
    assert httpx.post(url, json=INIT, headers={**MCP_HEADERS, **gw.auth}, timeout=5.0).status_code == 200

    assert product.layer("prototype").read_bytes() == before
    assert not (site.products / "car1" / "runs").exists()
    log = gw.log()
    # One line for the first refusal of the peer's address; the others of the
    # minute are counted, not written one by one.
    refusals = [line for line in log.splitlines() if REFUSED_LINE in line]
    assert len(refusals) == 1, refusals
    assert re.search(REFUSED_LINE + r" from 127\.0\.0\.1:\d+$", refusals[0]), refusals
    assert wrong not in log and gw.token not in log and "0.999" not in log


@pytest.mark.parametrize("bind, allow_list, answers", [
    ("127.0.0.1", None, {"127.0.0.1": 200, "127.0.0.1:{port}": 200, "localhost": 200, "localhost:{port}": 200,
                         "[::1]": 200, "[::1]:{port}": 200, "evil.example": 421, "evil.example:{port}": 421,
                         "127.0.0.1.evil.example": 421, "localhost:x": 421, "": 421}),
    # A port is ASCII digits: "\u00b2" (superscript two) is a digit to Python only.
    ("0.0.0.0", " lab-host ,", {"lab-host": 200, "lab-host:{port}": 200, "127.0.0.1:{port}": 200,
                                "0.0.0.0:{port}": 421, "evil.example:{port}": 421, "localhost:\u00b2": 421}),
    ("0.0.0.0", None, {"0.0.0.0:{port}": 200, "localhost": 200, "evil.example:{port}": 421}),
])
def test_health_answers_loopback_and_accepted_hosts_only(gateway_process, bind, allow_list, answers):
    if allow_list is None:
        gw = gateway_process(host=bind, unset=("TORVEL_GATEWAY_ALLOWED_HOSTS",))
    else:
        gw = gateway_process(host=bind, env={"TORVEL_GATEWAY_ALLOWED_HOSTS": allow_list})
    got = {}
    for host in answers:
        answer = httpx.get(f"{gw.base_url}/health", headers={"Host": host.format(port=gw.port).encode("latin-1")},
                           timeout=5.0)
        got[host] = answer.status_code
        if answer.status_code == 200:
            assert answer.json()["owner"]["uid"] == os.getuid()
        else:
            assert "uid" not in answer.text and str(gw.home) not in answer.text
    assert got == answers


def _foreign_token_message(port, token_file):
    return (f"The gateway on port {port} refused this account's token ({token_file}): it is another "
            "account's gateway, or one started with another TORVEL_HOME. Stop it as its owner, or set "
            "TORVEL_GATEWAY_PORT to a free port.")


def _earlier_token_message(port, token_file):
    return (f"The gateway on port {port} refused this account's token ({token_file}): it was started with an "
            "earlier token, and a running gateway keeps its token until it is restarted. Stop it with "
            "stop_gateway() and start it again (start_gateway(), or ensure_gateway() as a run does).")


def test_client_with_another_home_is_refused(gateway_process, site, home):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    product = build_product(site.products, "car1", layers=("prototype",))
    before = product.layer("prototype").read_bytes()
    gw = gateway_process(env=site.env(), share_token=False)

    # Each home gets a token of its own: the gateway made one in its home, the
    # client makes another in `home`. The gateway is this account's, but of
    # another home: no restart would help.
    with pytest.raises(RuntimeError) as raised:
        SolverMCPClient().save_results(product_name="car1", domain="aero", kpis={"cd": 0.999})
    assert str(raised.value) == _foreign_token_message(gw.port, home / "gateway.token")
    assert (home / "gateway.token").read_text() != gw.token
    assert product.layer("prototype").read_bytes() == before


def _replace_token_file(home: Path) -> str:
    token = secrets.token_hex(32)
    fresh = home / "gateway.token.new"
    with os.fdopen(os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as fh:
        fh.write(token)
    os.replace(fresh, home / "gateway.token")
    return token


def test_own_gateway_started_with_an_earlier_token_is_named_and_a_restart_mends_it(gateway_process, site,
                                                                                  monkeypatch):
    from torvel_platform.core import gateway_control
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    # One account, one home: the client's, the gateway's and that of a
    # gateway started from here.
    monkeypatch.setattr(gateway_control, "TORVEL_HOME", site.home)
    monkeypatch.setenv("TORVEL_HOME", str(site.home))
    # The stop finds the gateway's process with the real lsof.
    site.fake_bin.remove("lsof")
    gw = gateway_process(env=site.env())
    unknown = {"status": "error", "error": "Unknown solver 'nope': it is not in the solver registry"}

    def call():
        return SolverMCPClient().simulate(domain="aero", product_name="car1", solver="nope", case_yaml="")

    assert call() == unknown
    token = _replace_token_file(site.home)
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == _earlier_token_message(gw.port, site.home / "gateway.token")

    # What the message says to do mends it.
    started: dict = {}
    try:
        assert gateway_control.stop_gateway() == {"status": "stopped", "pid": gw.pid}
        started = gateway_control.ensure_gateway()
        assert started["status"] == "started", started
        assert call() == unknown
        assert gateway_control.stop_gateway() == {"status": "stopped", "pid": started["pid"]}
        started = {}
    finally:
        if "pid" in started:
            kill_and_reap(started["pid"], group=True)
    assert (site.home / "gateway.token").read_text() == token


def _owner(uid, home):
    return {"status": "healthy", "owner": {"uid": uid, "user": "me", "home": home}}


@pytest.mark.parametrize("status, body, delay, own", [
    pytest.param(200, lambda home: _owner(os.getuid(), home), 0, True, id="this account and home"),
    pytest.param(503, lambda home: _owner(os.getuid(), home), 0, False, id="status 503"),
    pytest.param(200, lambda home: _owner(os.getuid(), home + "-other"), 0, False, id="another home"),
    pytest.param(200, lambda home: _owner(FOREIGN_UID, home), 0, False, id="another uid"),
    pytest.param(200, lambda home: [_owner(os.getuid(), home)], 0, False, id="not an object"),
    pytest.param(200, lambda home: {**_owner(os.getuid(), home), "pad": "x" * 70_000}, 0, False, id="too large"),
    pytest.param(200, lambda home: _owner(os.getuid(), home), 10.0, False, id="too late", marks=pytest.mark.slow),
])
def test_refused_token_reads_health_straight_at_the_called_address(http_server, monkeypatch, status, body, delay,
                                                                   own):
    """After a 401 the client reads /health where it called, without a proxy
    or the token, bounded in time and size; anything but a whole answer
    naming this account and home keeps the first message."""
    from mcp import MCPError

    from torvel_platform.core import gateway_control
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    home = str(gateway_control.TORVEL_HOME)
    http_server.route("/health", Response(status, body(home), delay=delay))
    http_server.route("/mcp/", Response(401, UNAUTHORIZED), method="POST")
    # Through a proxy of the environment the request would arrive under
    # another path.
    for var in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.setenv(var, http_server.url)
    for var in ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(var, raising=False)

    client = SolverMCPClient(http_server.url + "/mcp/")
    began = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        client.save_results(product_name="car1", domain="aero", kpis={"cd": 0.999})
    took = time.monotonic() - began

    message = _earlier_token_message if own else _foreign_token_message
    assert str(raised.value) == message(http_server.port, Path(home) / "gateway.token")
    # What the MCP library made of the 401, not the group it came in.
    assert isinstance(raised.value.__cause__, MCPError), repr(raised.value.__cause__)
    assert [r.path for r in http_server.requests if r.method == "GET"] == ["/health"]
    assert "Authorization" not in next(r for r in http_server.requests if r.method == "GET").headers
    assert took < 6.0


def test_client_never_hands_its_token_to_a_proxy(gateway_process, site, http_server, monkeypatch):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    gw = gateway_process(env=site.env())
    # A proxy of the environment, as another account may run one: the gateway
    # is on this machine, so no request of the client goes there.
    for var in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.setenv(var, http_server.url)
    for var in ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(var, raising=False)

    reply = SolverMCPClient().simulate(domain="aero", product_name="car1", solver="nope", case_yaml="")

    assert http_server.requests == []
    assert reply == {"status": "error", "error": "Unknown solver 'nope': it is not in the solver registry"}
    assert REFUSED_LINE not in gw.log()


@pytest.fixture
def gateway_port(monkeypatch):
    """``gateway_port(port)`` points the gateway settings, and so the host's
    client, at a port on 127.0.0.1; the settings are read anew after the
    test."""
    from torvel_platform.core.gateway_config import gateway_config

    def point(port: int) -> int:
        monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(port))
        monkeypatch.delenv("TORVEL_GATEWAY_HOST", raising=False)
        gateway_config.cache_clear()
        return port

    yield point
    gateway_config.cache_clear()


def _foreign_listener_message(port):
    return (f"the gateway on port {port} is owned by nobody (uid {FOREIGN_UID}), not you (uid {os.getuid()}). "
            "Stop it as that user, or set TORVEL_GATEWAY_PORT to a free port.")


def _other_program_message(port):
    return (f"port {port} is held by another program, not the MCP Gateway (it gives no gateway answer on "
            "/health). Stop that program, or set TORVEL_GATEWAY_PORT to a free port.")


@pytest.mark.parametrize(
    "holder, message",
    [({"unprivileged": True}, _foreign_listener_message),
     ({"plain": True, "named": False}, _other_program_message)],
    ids=["another account", "a plain server of this account"])
def test_client_gives_its_token_to_no_other_holder_of_the_port(listeners, gateway_port, holder, message):
    # With no gateway running, whoever binds the gateway port first would
    # receive the token of the next call and could use it against the real
    # gateway later.
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    token = own_token()
    port = gateway_port(free_port())
    listener = listeners.start(port, record=True, **holder)

    for call in (lambda client: client.save_results(product_name="car1", domain="aero", kpis={"cd": 0.999}),
                 lambda client: client.simulate(domain="aero", product_name="car1", solver="svc", case_yaml="")):
        with pytest.raises(RuntimeError) as raised:
            call(SolverMCPClient())
        assert str(raised.value) == message(port)

    received = listeners.received(listener)
    assert token.encode() not in received
    assert b"/mcp/" not in received


def test_another_account_is_refused(other_account, gateway_process, site, http_server):
    product = site.endpoint_solver(http_server, Response(200, {"status": "success", "cd": 0.1}),
                                   layers=("prototype", "design_intent"))
    layers = sorted(product.root.parent.rglob("*.usda"))
    before = {path: path.read_bytes() for path in layers}
    gw = gateway_process(env=site.env())

    calls = {
        "save_results": {"product_name": "car1", "domain": "aero", "kpis": {"cd": 0.999}, "solver": "svc"},
        "simulate": {"domain": "aero", "product_name": "car1", "solver": "svc", "case_yaml": "speed: 1\n"},
    }
    for tool, arguments in calls.items():
        done = other_account.python(str(PEER), "call", gw.mcp_url, tool, json.dumps(arguments))
        assert done.returncode == 1, (done.stdout, done.stderr)
        assert f"RuntimeError: The gateway on port {gw.port} refused this account's token" in done.stderr
        # Its /health is refused too: nothing says the gateway is its own.
        assert "it is another account's gateway, or one started with another TORVEL_HOME" in done.stderr
    # The other account made a token of its own, which is not the owner's.
    own = other_account.home / "gateway.token"
    assert own.stat().st_uid == FOREIGN_UID and own.read_text() != gw.token

    assert {path: path.read_bytes() for path in sorted(product.root.parent.rglob("*.usda"))} == before
    assert [r for r in http_server.requests if r.path == "/svc/run"] == []
    # Another account's connections are turned away before anything of them
    # is read: they write no line of their own.
    assert REFUSED_LINE not in gw.log()


# ---------------------------------------------------------------- failed calls are MCP errors


def _sdk_call(url: str, token: str, name: str, arguments: dict):
    """One tool call with the MCP SDK's own client (not the host's)."""
    import httpx2
    from mcp import Client
    from mcp.client.streamable_http import streamable_http_client

    async def call():
        async with httpx2.AsyncClient(headers={"Authorization": f"Bearer {token}"}, timeout=30.0) as http:
            async with Client(streamable_http_client(url, http_client=http)) as client:
                return await client.call_tool(name, arguments)

    return asyncio.run(call())


def test_failed_tool_calls_are_errors_with_the_mapping_as_text(gateway_process, site, http_server):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    site.endpoint_solver(http_server, Response(500, "solver crashed"))
    gw = gateway_process(env=site.env())
    base = {"domain": "aero", "product_name": "car1", "case_yaml": "speed: 1\n"}
    bad_file = {"g": {"filename": "g.stl", "content_b64": "not base64!"}}

    cases = [
        ({**base, "solver": "nope"}, "Unknown solver 'nope': it is not in the solver registry"),
        ({**base, "solver": "svc"}, f"Solver endpoint {http_server.url}/svc/run answered HTTP 500: solver crashed"),
        ({**base, "solver": "svc", "geometry": bad_file}, "File input 'g': content_b64 is not valid base64"),
    ]
    for arguments, message in cases:
        result = _sdk_call(gw.mcp_url, gw.token, "simulate", arguments)
        assert result.is_error is True, result
        (block,) = result.content
        mapping = json.loads(block.text)
        assert mapping["status"] == "error" and mapping["error"].startswith(message), mapping
        # The host's client hands its caller that same mapping.
        assert SolverMCPClient().simulate(**arguments) == mapping

    # A call that succeeds is no error.
    ok = _sdk_call(gw.mcp_url, gw.token, "save_results", {"product_name": "car1", "domain": "aero",
                                                           "kpis": {"cd": 0.3}})
    assert ok.is_error is False and json.loads(ok.content[0].text) == {"status": "ok"}
