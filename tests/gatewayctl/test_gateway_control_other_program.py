"""Another program of this account on the gateway port: detection finds
something there, and start, start on demand and stop all refuse it alike,
with one message that names the port. A port whose /health gives the
gateway's refusal of other accounts is another account's gateway, refused in
words that say so. A port that takes connections but gives no whole answer
on /health in time may be a busy or hung gateway: start and start on demand
refuse it in words that say so, and the stop judges the process alone."""

import json
import os
import socket
import sys
import time

import pytest

from support.ports import free_port, port_is_free

# What a plain HTTP server may answer on /health (None: no route, 404).
PLAIN_ANSWERS = [
    None,
    {"status": 200, "body": "ok"},
    {"status": 200, "body": {"status": "ok"}},
    {"status": 200, "body": {"owner": {"uid": os.getuid(), "home": "/h"}}},  # no status
]


@pytest.fixture
def plain(http_server, gateway_at, gateway_logs, monkeypatch):
    """The test's own loopback server holds the gateway port; no gateway
    child may be started."""
    gateway_at(http_server.port)
    monkeypatch.setattr(sys, "executable", str(gateway_logs / "no-interpreter"))
    return http_server


def refused(message):
    return {"status": "error", "error": message}


@pytest.mark.parametrize("health", PLAIN_ANSWERS)
def test_start_ensure_and_stop_agree_on_a_plain_server(gw, plain, gateway_logs, other_program_message, capsys,
                                                      health):
    if health is not None:
        plain.route("/health", **health)
    message = other_program_message(plain.port)

    # Something holds the port, and it is this very process.
    assert gw._is_gateway_running() == os.getpid()
    assert gw.start_gateway() == refused(message)
    assert not gateway_logs.exists()  # nothing was started or rotated
    assert gw.ensure_gateway() == refused(message)
    assert capsys.readouterr().out == f"Could not use the MCP Gateway: {message}\n"
    assert gw.stop_gateway() == refused(message)
    assert gw._GATEWAY_VERSION_CHECKED is False
    # The server was asked and never sent anything to its MCP route.
    assert {r.path for r in plain.requests} == {"/health"}


def test_process_unknown_still_tells_another_program(gw, fake_bin, plain, other_program_message):
    # Without lsof the process cannot be named: the answer on the port still
    # tells that it is not the gateway.
    fake_bin.configure("lsof", exit=1)
    message = other_program_message(plain.port)
    assert gw._is_gateway_running() == -1
    assert gw.start_gateway() == refused(message)
    assert gw.stop_gateway() == refused(message)


def test_plain_server_started_as_the_gateway_module_is_not_stopped(gw, gateway_at, listeners, other_program_message):
    # Its command line looks like the gateway's; its answers do not.
    port = gateway_at(free_port())
    proc = listeners.start(port, plain=True)
    assert gw.stop_gateway() == refused(other_program_message(port))
    time.sleep(0.3)
    assert proc.poll() is None


# ---------------------------------------------------------------- another account's gateway

# The gateway's answer on every route to a caller of another account.
REFUSAL = b"Unauthorized: send this account's gateway token as 'Authorization: Bearer <token>'.\n"


@pytest.mark.parametrize(
    "status, body, challenge, other_account",
    [
        (401, REFUSAL, "Bearer", True),
        (401, REFUSAL, "bearer", True),
        # anything else is another program's answer
        (401, REFUSAL, None, False),
        (401, REFUSAL, "Basic realm=\"x\"", False),
        (401, REFUSAL.rstrip(), "Bearer", False),
        (401, b"Unauthorized\n", "Bearer", False),
        (403, REFUSAL, "Bearer", False),
        (200, REFUSAL, "Bearer", False),
    ],
)
def test_the_gateways_refusal_on_health_is_another_accounts_gateway(gw, plain, gateway_logs, tmp_path, monkeypatch,
                                                                    other_account_message, other_program_message,
                                                                    capsys, status, body, challenge, other_account):
    plain.route("/health", status=status, body=body, headers={"WWW-Authenticate": challenge} if challenge else {})
    message = (other_account_message if other_account else other_program_message)(plain.port)
    assert gw.start_gateway() == refused(message)
    assert gw.ensure_gateway() == refused(message)
    assert capsys.readouterr().out == f"Could not use the MCP Gateway: {message}\n"
    assert gw.stop_gateway() == refused(message)  # nothing is signalled: the process is this test's
    assert not gateway_logs.exists()
    # The owner check says the same where no socket table can be read.
    monkeypatch.setattr(gw, "_PROC_NET_TCP", (str(tmp_path / "no-tcp"), str(tmp_path / "no-tcp6")))
    assert gw._gateway_owner_conflict(plain.port) == message


AS_ANOTHER_ACCOUNT = r"""
import json, os, sys
os.environ["TORVEL_GATEWAY_PORT"] = sys.argv[1]
from torvel_platform.core import gateway_control as gc
sys.executable = os.path.join(os.getcwd(), "no-interpreter")  # no gateway may be started
answers = {}
for tables in ("read", "unreadable"):
    if tables == "unreadable":
        gc._PROC_NET_TCP = ("no-tcp", "no-tcp6")
    for call in ("stop_gateway", "start_gateway", "ensure_gateway"):
        answers[f"{call}, tables {tables}"] = getattr(gc, call)()
print(json.dumps(answers))
"""


def test_another_accounts_calls_name_the_owners_gateway_and_signal_nothing(gw, gateway_process, other_account,
                                                                           other_account_message):
    # The gateway runs as this account (root); the other account's stop, start
    # and start on demand meet its refusal on /health. Where the socket
    # tables can be read they name the owner; the stop does not read them.
    gateway = gateway_process()
    done = other_account.python("-c", AS_ANOTHER_ACCOUNT, str(gateway.port))
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout.splitlines()[-1])
    held = refused(other_account_message(gateway.port))
    owned = refused(f"the gateway on port {gateway.port} is owned by root (uid 0), not you (uid 65534). Stop it as "
                    "that user, or set TORVEL_GATEWAY_PORT to a free port.")
    assert answers == {
        "stop_gateway, tables read": held, "start_gateway, tables read": owned, "ensure_gateway, tables read": owned,
        "stop_gateway, tables unreadable": held, "start_gateway, tables unreadable": held,
        "ensure_gateway, tables unreadable": held,
    }
    assert gateway.running() and gateway.health().json()["pid"] == gateway.pid
    assert not (other_account.home / "logs").exists()


@pytest.mark.slow
def test_a_port_that_answers_only_on_the_mcp_route_is_refused(gw, plain, silent_message, capsys):
    # /health never answers in time; /mcp/ does. Detection finds the port
    # taken, so no second gateway is started onto it, and nothing shows it
    # is the gateway. The process on the port (this test's own) is no
    # gateway either, so the stop leaves it alone.
    plain.route("/health", status=200, body={}, delay=4.5)
    plain.route("/mcp/", status=405)
    message = silent_message(plain.port)
    assert gw.ensure_gateway() == refused(message)
    assert capsys.readouterr().out == f"Could not use the MCP Gateway: {message}\n"
    assert gw.stop_gateway() == refused(
        f"Process {os.getpid()} on port {plain.port} is not your MCP Gateway; it was not stopped")


@pytest.mark.slow
@pytest.mark.parametrize("named", [True, False], ids=["started as the gateway", "another program"])
def test_a_port_silent_on_health_is_judged_by_its_process(gw, gateway_at, listeners, gateway_logs, silent_message,
                                                          own_silent_message, process_state, monkeypatch, capsys,
                                                          named):
    # The listener takes /health requests and never answers them, as a
    # gateway stuck in its work does; its 404 on /mcp/ shows that something
    # is there. Started as the gateway module, by this account and with this
    # TORVEL_HOME, it is the account's own gateway: waited for, then named
    # with its restart. Anything else is refused at once.
    port = gateway_at(free_port())
    proc = listeners.start(port, named=named, silent=True)
    monkeypatch.setattr(sys, "executable", str(gateway_logs / "no-interpreter"))
    message = (own_silent_message if named else silent_message)(port)
    assert gw.ensure_gateway() == refused(message)
    printed = capsys.readouterr().out
    assert printed.startswith("Could not use the MCP Gateway: ") and printed.endswith("\n")
    assert message == printed[len("Could not use the MCP Gateway: "):-1]
    assert not gateway_logs.exists()  # no second gateway was started

    answer = gw.stop_gateway()
    if named:
        assert answer == {"status": "stopped", "pid": proc.pid}
        assert process_state(proc.pid) is None  # ended and reaped
        assert port_is_free(port)
    else:
        assert answer == refused(f"Process {proc.pid} on port {port} is not your MCP Gateway; it was not stopped")
        time.sleep(0.3)
        assert proc.poll() is None


@pytest.mark.slow
@pytest.mark.parametrize("named", [True, False], ids=["started as the gateway", "another program"])
def test_the_client_gives_its_token_to_no_silent_port(gw, gateway_at, listeners, silent_message, own_silent_message,
                                                      named):
    # Nothing that answers shows that the gateway holds the port: the client
    # refuses before it sends anything with the token, also after it waited
    # for what the system shows to be the account's own gateway.
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    token = gw._gateway_token()
    port = gateway_at(free_port())
    listener = listeners.start(port, named=named, silent=True, record=True)
    with pytest.raises(RuntimeError) as raised:
        SolverMCPClient().save_results(product_name="car1", domain="aero", kpis={"cd": 0.999})
    assert (own_silent_message if named else silent_message)(port) == str(raised.value)
    received = listeners.received(listener)
    assert token.encode() not in received
    assert b"/mcp/" not in received


# ---------------------------------------------------------------- a port that answers nothing at all


@pytest.fixture
def full_port():
    """A loopback port whose queue of connections is full: the system takes
    one connection that this test's socket never accepts, and drops the
    attempts of any other."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    clients = []
    try:
        for _ in range(3):
            client = socket.socket()
            client.setblocking(False)
            client.connect_ex(server.getsockname())
            clients.append(client)
        time.sleep(0.2)
        yield server.getsockname()[1]
    finally:
        for client in clients:
            client.close()
        server.close()


@pytest.mark.slow
def test_a_port_whose_queue_is_full_is_not_taken_for_free(gw, gateway_at, full_port, gateway_logs, silent_message,
                                                          monkeypatch):
    # No connection is taken or refused in time, as under another account's
    # storm of connections: the port is held all the same, and no gateway is
    # started onto it.
    gateway_at(full_port)
    monkeypatch.setattr(sys, "executable", str(gateway_logs / "no-interpreter"))
    assert gw._gateway_port_takes_connections() is True
    assert gw.start_gateway() == refused(silent_message(full_port))
    assert not gateway_logs.exists()


@pytest.mark.slow
def test_start_and_ensure_refuse_a_port_that_answers_nothing(gw, gateway_at, mute_port, gateway_logs, gateways_on,
                                                            silent_message, capsys):
    # Both probes run into their time-out and detection finds nothing; the
    # port still takes connections, so no gateway could bind it: nothing is
    # started, and the refusal says why.
    port = gateway_at(mute_port)
    message = silent_message(port)
    for call in (gw.ensure_gateway, gw.start_gateway):
        began = time.monotonic()
        assert call() == refused(message)
        assert time.monotonic() - began < 15
    assert capsys.readouterr().out == f"Could not use the MCP Gateway: {message}\n"
    assert not gateway_logs.exists()
    assert gateways_on(port) == {}


@pytest.mark.parametrize(
    "holder, lsof, expected",
    [
        ("mute", "this process", "Process {pid} on port {port} is not your MCP Gateway; it was not stopped"),
        ("mute", None, "Gateway running but PID unknown"),
        ("nothing", "this process", None),
    ],
    ids=["another program", "process unknown", "nothing listens"],
)
def test_stop_judges_the_process_on_a_port_that_answers_nothing(gw, gateway_at, mute_port, fake_bin, lsof_lists,
                                                                monkeypatch, holder, lsof, expected):
    # Detection found nothing answering (held so here, to spare its
    # time-outs); whatever holds the port is judged by its process.
    port = gateway_at(mute_port if holder == "mute" else free_port())
    monkeypatch.setattr(gw, "_is_gateway_running", lambda: None)
    if lsof:
        lsof_lists(port, os.getpid())
    else:
        fake_bin.configure("lsof", exit=1)
    signalled = []
    monkeypatch.setattr(os, "kill", lambda pid, sig: signalled.append((pid, sig)))
    answer = gw.stop_gateway()
    if expected is None:
        assert answer == {"status": "not_running"}
        assert fake_bin.calls("lsof") == []
    else:
        assert answer == refused(expected.format(pid=os.getpid(), port=port))
    assert signalled == []
