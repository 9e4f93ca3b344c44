"""A case text whose YAML aliases expand beyond a million nodes, sent to the
gateway's simulate tool through the host's client: the gateway, held to a
memory limit, answers an error reply at once, runs no solver, and goes on
serving."""

from __future__ import annotations

import resource

import pytest

from support.httpserver import Response
from support.registry_docs import contract, dump
from support.usd_product import build_product

REFUSED = "The case text is refused: its YAML aliases expand to more than 1,000,000 nodes"

# About 600 bytes: nine levels, each a list of ten aliases of the one before.
NESTED_ALIASES = "l0: &l0 [" + ", ".join(["x"] * 10) + "]\n" + "".join(
    f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]\n" for i in range(1, 9))
# About 11 KB: a scalar of 10,000 characters, then five levels of ten
# aliases: a gigabyte of text in a hundred thousand nodes.
LONG_SCALAR_ALIASES = "l0: &l0 " + "x" * 10_000 + "\n" + "".join(
    f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]\n" for i in range(1, 6))

# Long enough for any answer of a sound gateway; a hung one fails the test.
REPLY_TIMEOUT_S = 60.0


def kib(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for process {pid}")


@pytest.fixture
def services(http_server):
    """Two solver services on 127.0.0.1: "owner" owns nprocs, "free" owns
    nothing. Every run that reaches either is recorded."""
    http_server.runs = []

    def run(req):
        http_server.runs.append(req.json())
        return Response(200, {"status": "success", "cd": 0.3})

    for alias, extra in (("owner", {"overrides": {"reject": ["nprocs"]}}), ("free", {})):
        http_server.route(f"/{alias}/solver.yaml", body=dump(contract(alias.title(), **extra)))
        http_server.route(f"/{alias}/run", run, method="POST")
    return http_server


def request(solver: str, case_yaml: str) -> dict:
    return {"domain": "aero", "product_name": "car1", "solver": solver, "nprocs": 4,
            "case_yaml": case_yaml, "attribution": {"submitter": "u1"}, "geometry": {}}


def test_nested_aliases_get_an_error_reply_and_run_nothing(gateway_process, site, services):
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    build_product(site.products, "car1", layers=("prototype", "design_intent"))
    site.solvers({alias: {"endpoint": f"{services.url}/{alias}"} for alias in ("owner", "free")})
    gw = gateway_process(env=site.env())
    client = SolverMCPClient()

    def sound_run():
        reply = client.call_tool("simulate", request("owner", "speed: 30\nnprocs: 4\n"),
                                 read_timeout=REPLY_TIMEOUT_S)
        assert reply["status"] == "success", reply
        assert services.runs.pop()["case_yaml"] == "speed: 30\n"

    # A first run loads all that a run needs; from then on the gateway may
    # use 1 GiB of address space beyond what it holds.
    sound_run()
    limit = kib(gw.pid, "VmSize") * 1024 + 1024 ** 3
    resource.prlimit(gw.pid, resource.RLIMIT_AS, (limit, limit))
    peak = kib(gw.pid, "VmHWM")
    records = sorted((site.products / "car1" / "runs").rglob("result.usda"))

    for solver in ("owner", "free"):
        for aliases in (NESTED_ALIASES, LONG_SCALAR_ALIASES):
            reply = client.call_tool("simulate", request(solver, aliases + "nprocs: 4\n"),
                                     read_timeout=REPLY_TIMEOUT_S)
            assert reply["status"] == "error" and REFUSED in reply["error"], (solver, reply)

    assert services.runs == []
    assert sorted((site.products / "car1" / "runs").rglob("result.usda")) == records
    assert kib(gw.pid, "VmHWM") - peak < 128 * 1024
    sound_run()
