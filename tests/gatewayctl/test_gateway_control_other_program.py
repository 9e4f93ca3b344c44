"""Another program of this account on the gateway port: detection finds
something there, and start, start on demand and stop all refuse it alike,
with one message that names the port."""

import os
import sys
import time

import pytest

from support.ports import free_port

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


@pytest.mark.slow
def test_a_port_that_answers_only_on_the_mcp_route_is_refused(gw, plain, other_program_message, capsys):
    # /health never answers in time; /mcp/ does. Detection finds the port
    # taken, so no second gateway is started onto it, and nothing shows it
    # is the gateway.
    plain.route("/health", status=200, body={}, delay=4.5)
    plain.route("/mcp/", status=405)
    message = other_program_message(plain.port)
    assert gw.ensure_gateway() == refused(message)
    assert capsys.readouterr().out == f"Could not use the MCP Gateway: {message}\n"
    assert gw.stop_gateway() == refused(message)
