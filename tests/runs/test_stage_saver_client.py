"""The gateway client of the save flow against a real MCP server on 127.0.0.1."""

from __future__ import annotations

import pytest

from support.ports import free_port
from support.saver_support import McpGateway

RESULTS_FORM = {
    "product_name": "car1",
    "domain": "aero",
    "kpis": {"cd": 0.3, "cl": -0.1},
    "solver": "solverA",
    "provenance": {"fingerprint": "sha256:ab", "solver_image": "img@sha256:1"},
    "assumptions": None,
    "extra_meta": {"override_nprocs": 8},
    "save_target": "prototype",
    "tag_baseline": True,
    "converged": False,
    "gates": {"all_passed": True},
}
TARGET_FORM = {
    "product_name": "car1",
    "domain": "aero",
    "kpis": {"cd": 0.3},
    "solver": "",
    "provenance": {},
    "save_target": "design_intent",
    "only_missing_targets": True,
}


@pytest.fixture
def gateway_settings(monkeypatch):
    from torvel_platform.core import gateway_config as gc

    def use(host: str, port: int):
        monkeypatch.setenv("TORVEL_GATEWAY_HOST", host)
        monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(port))
        gc.gateway_config.cache_clear()

    yield use
    gc.gateway_config.cache_clear()


@pytest.mark.parametrize("request_form", [RESULTS_FORM, TARGET_FORM], ids=["results", "targets"])
def test_save_results_reaches_the_tool_at_the_configured_address(gateway_settings, request_form):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    with McpGateway(lambda request: {"status": "ok", "layer": request["save_target"]}) as gateway:
        gateway_settings("127.0.0.1", int(gateway.url.rsplit(":", 1)[1].split("/")[0]))
        reply = SolverMCPClient().save_results(**request_form)

    assert reply == {"status": "ok", "layer": request_form["save_target"]}
    (call,) = gateway.calls
    assert {key: call[key] for key in request_form} == request_form


def test_refusals_come_back_as_error_replies():
    from mcp.server.mcpserver.exceptions import ToolError

    from torvel_platform.mcp.mcp_client import SolverMCPClient

    def handler(request):
        if request["domain"] == "locked":
            raise ToolError("product car1 is locked")
        if request["domain"] == "crash":
            raise RuntimeError("boom")
        return {"status": "error", "message": "Unknown domain: x"}

    with McpGateway(handler) as gateway:
        client = SolverMCPClient(url=gateway.url)
        replies = [client.save_results(**{**TARGET_FORM, "domain": d}) for d in ("x", "locked", "crash")]

    assert replies[0] == {"status": "error", "message": "Unknown domain: x"}
    assert replies[1]["status"] == "error" and replies[1]["error"].endswith("product car1 is locked")
    assert replies[2]["status"] == "error" and replies[2]["error"]


@pytest.mark.parametrize("address", ["given", "from the settings"])
def test_no_gateway_listening_is_a_clear_connection_error(gateway_settings, address):
    # At the settings' address the owner check runs first: nothing listening
    # is no other owner, and the call fails as unreachable.
    from torvel_platform.mcp.mcp_client import GatewayUnavailableError, SolverMCPClient

    port = free_port()
    url = f"http://127.0.0.1:{port}/mcp/"
    gateway_settings("127.0.0.1", port)
    client = SolverMCPClient(url=url) if address == "given" else SolverMCPClient()
    with pytest.raises(GatewayUnavailableError, match=f"Gateway not reachable at {url}.*torvel gateway start"):
        client.save_results(**TARGET_FORM)
    assert issubclass(GatewayUnavailableError, ConnectionError)


@pytest.mark.parametrize(
    "host, port, url",
    [("127.0.0.1", 8100, "http://127.0.0.1:8100/mcp/"), ("::1", 9001, "http://[::1]:9001/mcp/"),
     ("0.0.0.0", 8100, "http://127.0.0.1:8100/mcp/"), ("gw.local", 80, "http://gw.local:80/mcp/"),
     ("localhost", 8100, "http://127.0.0.1:8100/mcp/"), ("::", 8100, "http://[::1]:8100/mcp/"),
     ("fd00::5", 8100, "http://[fd00::5]:8100/mcp/")],
)
def test_gateway_address_from_settings(gateway_settings, host, port, url):
    # The port comes from the settings; the address is where gateway control
    # detects and checks the gateway for that bind address.
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    gateway_settings(host, port)
    assert SolverMCPClient().url == url
