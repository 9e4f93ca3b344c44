"""How the host's gateway client fails: a gateway that ends during a call,
something on the port that does not speak MCP as the gateway does, and
answers that never come. Each failure is the client's own error, naming the
gateway's address, with the MCP library's error as its cause."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from support.httpserver import Response

CALL_WAIT_S = 30.0


def _call_in_thread(call):
    """Start ``call`` in a thread; returns a function that waits for it and
    gives its result or the exception it raised."""
    outcome: list = []

    def run():
        try:
            outcome.append(call())
        except BaseException as exc:  # handed to the test
            outcome.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def result(timeout: float = CALL_WAIT_S):
        thread.join(timeout)
        assert outcome, "the call did not return"
        return outcome[0]

    return result


@pytest.fixture
def held_solver(http_server, site):
    """A solver service on loopback whose run is answered only when the test
    lets it (or after half a minute); ``held_solver.arrived`` is set once a run
    came in."""
    arrived, release = threading.Event(), threading.Event()

    def run(req):
        arrived.set()
        release.wait(CALL_WAIT_S)
        return Response(200, {"status": "success", "cd": 0.3})

    site.endpoint_solver(http_server, run)
    http_server.arrived = arrived
    try:
        yield http_server
    finally:
        release.set()


@pytest.mark.parametrize("sig, cause_module", [(signal.SIGTERM, "mcp"), (signal.SIGKILL, "httpx2")])
def test_gateway_that_ends_during_a_call_is_unavailable(gateway_process, site, held_solver, sig, cause_module):
    from torvel_platform.mcp.mcp_client import GatewayUnavailableError, SolverMCPClient

    gw = gateway_process(env=site.env())
    client = SolverMCPClient()
    result = _call_in_thread(lambda: client.simulate(domain="aero", product_name="car1", solver="svc"))
    assert held_solver.arrived.wait(CALL_WAIT_S), gw.log()

    os.kill(gw.pid, sig)
    gw.proc.wait(timeout=15)
    raised = result()

    assert isinstance(raised, GatewayUnavailableError), repr(raised)
    assert gw.mcp_url in str(raised) and "during the call" in str(raised)
    assert type(raised.__cause__).__module__.split(".")[0] == cause_module, repr(raised.__cause__)
    assert not isinstance(raised.__cause__, BaseExceptionGroup)


def _jsonrpc_error(req):
    return Response(200, {"jsonrpc": "2.0", "id": req.json()["id"], "error": {"code": -32601, "message": "no such"}})


@pytest.mark.parametrize("answer, what", [
    pytest.param(Response(200, "<html><body>Router login</body></html>", headers={"Content-Type": "text/html"}),
                 "Unexpected content type: text/html", id="html"),
    pytest.param(Response(200, '{"jsonrpc": "2.0", "id": 0, "result": ', headers={"Content-Type": "application/json"}),
                 "Failed to parse JSON response", id="invalid-json"),
    pytest.param(_jsonrpc_error, "no such (MCP error -32601)", id="json-rpc-error"),
    pytest.param(Response(500, "<html>Internal error</html>", headers={"Content-Type": "text/html"}),
                 "Server returned an error response", id="server-error"),
    pytest.param(Response(404, "not here"), "Not Found", id="no-mcp-path"),
])
def test_what_answers_without_speaking_mcp_is_a_runtime_error(http_server, answer, what):
    from mcp import MCPError

    from torvel_platform.mcp.mcp_client import GatewayUnavailableError, SolverMCPClient

    http_server.route("/mcp/", answer, method="POST")
    url = http_server.url + "/mcp/"
    with pytest.raises(RuntimeError) as raised:
        SolverMCPClient(url, read_timeout=10).save_results(product_name="car1", domain="aero", kpis={"cd": 0.3})
    assert not isinstance(raised.value, GatewayUnavailableError)
    assert str(raised.value).startswith(f"What answers at {url} does not speak MCP as the gateway does: ")
    assert what in str(raised.value)
    assert isinstance(raised.value.__cause__, MCPError)


def _wrong_id(req):
    """The handshake's probe is refused at once, as an older server does; the
    handshake itself gets an answer to another request."""
    if req.json()["method"] == "server/discover":
        return _jsonrpc_error(req)
    return Response(200, {"jsonrpc": "2.0", "id": "not-yours", "result": {}})


@pytest.mark.slow
@pytest.mark.parametrize("answer", [
    pytest.param(Response(200, "{}", headers={"Content-Type": "application/json"}, delay=5), id="held-answer"),
    pytest.param(_wrong_id, id="answer-to-another-request"),
])
def test_an_answer_that_does_not_come_in_time_is_a_time_out(http_server, answer):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    http_server.route("/mcp/", answer, method="POST")
    url = http_server.url + "/mcp/"
    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        SolverMCPClient(url, read_timeout=1).save_results(product_name="car1", domain="aero", kpis={"cd": 0.3})
    assert time.monotonic() - started < 5
    assert str(raised.value).startswith(f"Gateway at {url} did not answer in time: ")
    assert raised.value.__cause__ is not None


def test_the_client_module_type_checks(tmp_path):
    # The installed module, as a user's type checker sees it.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "mypy-cache"), "--no-error-summary",
         "-m", "torvel_platform.mcp.mcp_client"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
