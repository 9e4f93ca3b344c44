"""The owner's case goes to a solver service on this machine only when the
service's listening end is a socket of this account or root: another account
that serves at the registered address of the owner's own service (down, say)
is sent nothing, the run answers "error" naming it, and nothing is recorded.
The checked transport sits on every path that carries a request to a solver
service or the gateway: the gateway's hop, the contract read, the client.
(The contract read against another account's service: tests/registry.)"""

from __future__ import annotations

import os
import pwd
import socket

import pytest

from support.fresh import run_snippet
from support.httpserver import Response
from support.no_netlink import no_netlink  # noqa: F401
from support.ports import free_port
from support.usd_product import build_product

CASE = "speed: 30\nsecret_of_the_owner: 42\n"
REFUSED_BY_TEST = "refused by the test's check"


def another_accounts_name() -> str:
    try:
        return pwd.getpwuid(65534).pw_name
    except KeyError:
        return "uid 65534"


def service_refusal(origin: str) -> str:
    who = another_accounts_name()
    mine = f"this account (uid {os.getuid()})" + (" nor root" if os.getuid() != 0 else "")
    return (f"The solver service at {origin} is served by another account, {who} (uid 65534), not {mine}: nothing "
            f"was sent to it. Stop that service as {who}, or register this account's own service at another "
            "address.")


def simulate() -> dict:
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    return SolverMCPClient().simulate(domain="aero", product_name="car1", solver="svc", case_yaml=CASE)


@pytest.mark.parametrize("diagnostics", [True, False], ids=["socket diagnostics", "socket tables"])
@pytest.mark.parametrize("served_by", ["another account", "this account"])
def test_only_a_service_of_the_account_or_root_is_sent_the_case(request, gateway_process, site, listeners,
                                                                http_server, served_by, diagnostics):
    # Without the kernel's socket diagnostics (a library preloaded into the
    # gateway makes netlink fail) the socket tables tell whose it is.
    build_product(site.products, "car1", layers=("prototype",))
    if served_by == "another account":
        port = free_port()
        # Its /run would answer 404; a request of any kind is recorded.
        other = listeners.start(port, unprivileged=True, named=False, plain=True, record=True)
        origin = f"http://127.0.0.1:{port}"
    else:
        http_server.route("/svc/run", Response(200, {"status": "success", "cd": 0.2}), method="POST")
        origin = http_server.url
    site.solvers({"svc": {"endpoint": origin + "/svc", "name": "Svc", "domains": ["aero"]}})
    gateway_process(env=site.env(**({} if diagnostics else {"LD_PRELOAD": request.getfixturevalue("no_netlink")})))

    reply = simulate()

    records = list((site.products / "car1").rglob("result.usda"))
    if served_by == "another account":
        assert reply == {"status": "error", "error": service_refusal(origin)}
        assert listeners.received(other) == b""
        assert records == []
    else:
        assert reply["status"] == "success" and reply["cd"] == 0.2
        (run,) = [r for r in http_server.requests if r.path == "/svc/run"]
        assert run.json()["case_yaml"] == CASE
        assert len(records) == 1


def judge_a_connection_to(folder, port: int, server_uid: int) -> None:
    """Judges a connection to the loopback service on ``port`` (of the
    account ``server_uid``), with root allowed and without."""
    from torvel_platform.core import gateway_control

    origin = f"http://127.0.0.1:{port}"
    for allow_root in (True, False):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            answer = gateway_control._connection_owner_conflict(sock, port, wait=10.0, allow_root=allow_root,
                                                                service=origin)
        if server_uid == os.getuid() or (allow_root and server_uid == 0):
            assert answer is None, (allow_root, answer)
        else:
            who = pwd.getpwuid(server_uid).pw_name
            assert answer == (f"The solver service at {origin} is served by another account, {who} (uid "
                              f"{server_uid}), not this account (uid {os.getuid()}): nothing was sent to it. Stop "
                              f"that service as {who}, or register this account's own service at another address.")


def test_a_service_of_root_passes_where_root_is_allowed(unprivileged, http_server):
    # As uid 65534 where the test runs as root (the server is root's), else
    # as this account (the server is its own).
    unprivileged.check(judge_a_connection_to, http_server.port, os.getuid())


# In a process without the kernel's socket diagnostics (netlink fails):
# the socket tables, or with none to read, a refusal.
WITHOUT_DIAGNOSTICS = """
import sys
from torvel_platform import net
from torvel_platform.core import gateway_control
tables, url = sys.argv[1], sys.argv[2]
if tables == "none":
    gateway_control._PROC_NET_TCP = ()
try:
    print(net.service_get(url, timeout=10).status_code)
except net.PeerRefused as exc:
    print(exc)
"""


@pytest.mark.parametrize("tables", ["read", "none"])
def test_without_diagnostics_a_service_is_judged_by_the_socket_tables_or_refused(http_server, no_netlink, tables):
    http_server.route("/svc/solver.yaml", body="name: Svc\n")
    done = run_snippet(WITHOUT_DIAGNOSTICS, env={"LD_PRELOAD": no_netlink},
                       args=(tables, http_server.url + "/svc/solver.yaml"))
    if tables == "read":
        assert done.stdout == "200\n"
        assert [r.path for r in http_server.requests] == ["/svc/solver.yaml"]
    else:
        assert done.stdout == (
            f"The solver service at {http_server.url} cannot be shown to be served by this account or root: this "
            "system shows no owner of a connection's far end (neither the kernel's socket diagnostics nor its "
            "socket tables). Nothing was sent to it. Run the solver from its image, or serve it from another "
            "machine.\n")
        assert http_server.requests == []


# ---------------------------------------------------------------- the check is on each path (any account)

@pytest.fixture
def refusing_check(monkeypatch):
    """gateway control's connection check, as the checked transport looks it
    up, refusing every connection; its calls' keywords are kept."""
    from torvel_platform.core import gateway_control

    calls: list[dict] = []

    def refuse(sock, port, *, wait, **options):
        calls.append({"port": port, **options})
        return REFUSED_BY_TEST

    monkeypatch.setattr(gateway_control, "_connection_owner_conflict", refuse)
    return calls


def run_at_endpoint(url: str) -> None:
    from torvel_platform.mcp import gateway

    with pytest.raises(gateway.RunError) as raised:
        gateway._run_endpoint(url, {"case_yaml": CASE}, 30)
    assert str(raised.value) == REFUSED_BY_TEST


def read_contract(url: str) -> None:
    from torvel_platform.core import solver

    assert solver._fetch_endpoint_manifest(url) is None


@pytest.mark.parametrize("use", [run_at_endpoint, read_contract], ids=["gateway's run hop", "contract read"])
def test_each_service_path_connects_through_the_check(http_server, refusing_check, use):
    http_server.route("/svc/run", Response(200, {"status": "success"}), method="POST")
    http_server.route("/svc/solver.yaml", body="name: Svc\n")
    use(http_server.url + "/svc")
    assert http_server.requests == []
    assert refusing_check and all(call == {"port": http_server.port, "allow_root": True, "service": http_server.url}
                                  for call in refusing_check)


def test_the_client_connects_through_the_check(http_server, refusing_check, monkeypatch):
    from torvel_platform.core import gateway_control
    from torvel_platform.core.gateway_config import gateway_config
    from torvel_platform.mcp import mcp_client

    if not mcp_client._far_end_check():
        pytest.skip("the kernel's socket diagnostics are not available here")
    monkeypatch.setattr(gateway_control, "_gateway_owner_conflict", lambda port, wait=None: None)
    monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(http_server.port))
    gateway_config.cache_clear()
    try:
        with pytest.raises(RuntimeError) as raised:
            mcp_client.SolverMCPClient().simulate(domain="aero", product_name="car1", solver="svc", case_yaml=CASE)
    finally:
        gateway_config.cache_clear()
    assert str(raised.value) == REFUSED_BY_TEST
    assert http_server.requests == []
    assert refusing_check and all(call == {"port": http_server.port} for call in refusing_check)
