"""The gateway under a sustained flood of connections of another account, at
low limits of open files: a reserve of descriptors stays free of
connections, so the owner's runs, the modules they load and their run records
never meet "too many open files", and the gateway lives."""

from __future__ import annotations

import concurrent.futures
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support.flood import bursts
from support.httpserver import Response

pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(not sys.platform.startswith("linux"), reason="descriptors are counted in /proc")]

RUN = {"domain": "aero", "product_name": "car1", "solver": "svc", "case_yaml": "speed: 1\n"}
FLOOD_S = 20.0
BURST = 400
INTERVAL_S = 0.1

# A library preloaded into the gateway that makes every netlink socket fail,
# as where the kernel's socket diagnostics are not available.
NO_NETLINK_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (domain == AF_NETLINK) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
"""


def reserve(limit: int) -> int:
    return max(128, limit // 8)


@pytest.fixture
def no_netlink(tmp_path) -> str:
    source = tmp_path / "no_netlink.c"
    source.write_text(NO_NETLINK_C)
    library = tmp_path / "no_netlink.so"
    done = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        pytest.skip(f"no C compiler for the preloaded library: {done.stderr}")
    return str(library)


@pytest.fixture
def solver_site(site, http_server):
    site.endpoint_solver(http_server, Response(200, {"status": "success", "cd": 0.1}))
    return site


class DescriptorWatch:
    """The most descriptors the process held, looked at every few ms."""

    def __init__(self, pid: int):
        self.pid = pid
        self.most = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self) -> None:
        while not self._stop.is_set():
            try:
                self.most = max(self.most, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                return
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def owner_run() -> dict:
    """One run as a run goes: the gateway is looked for on its port, then
    the solver runs through the host's client."""
    from torvel_platform.core.gateway_control import ensure_gateway
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    found = ensure_gateway()
    assert found["status"] == "already_running", found
    return SolverMCPClient().call_tool("simulate", RUN, read_timeout=60.0)


def records(site) -> list[Path]:
    return sorted((site.products / "car1" / "runs").rglob("result.usda"))


@pytest.mark.parametrize("limit, floods, preload", [
    (1024, 1, False),
    (4096, 2, False),
    (1024, 1, True),
], ids=["1024", "4096, two floods", "1024, no socket diagnostics"])
def test_a_burst_flood_of_another_account_leaves_the_owner_its_reserve(other_account, gateway_process, solver_site,
                                                                       no_netlink, limit, floods, preload):
    env = solver_site.env(**({"LD_PRELOAD": no_netlink} if preload else {}))
    gw = gateway_process(env=env, nofile=(limit, limit))
    assert gw.open_file_limits() == (limit, limit)
    if preload:
        assert "socket tables are read instead" in gw.log()
    with DescriptorWatch(gw.pid) as watch, concurrent.futures.ThreadPoolExecutor(1) as pool:
        with bursts(gw.port, BURST, INTERVAL_S, FLOOD_S, account=other_account) as first, \
                bursts(gw.port, BURST, INTERVAL_S, FLOOD_S, account=other_account) if floods > 1 else \
                contextlib_null() as second:
            time.sleep(2.0)
            for _ in range(3):
                started = time.monotonic()
                result = pool.submit(owner_run).result(timeout=120)
                print("run", time.monotonic() - started, watch.most)
                assert result["status"] == "success", result
                time.sleep(3.0)
            report = first.report(timeout=FLOOD_S + 30)
            assert report["started"] > 0
            if second is not None:
                second.report(timeout=FLOOD_S + 30)
        assert gw.running(), gw.log()[-3000:]
        assert owner_run()["status"] == "success"
    print("most", watch.most); print(gw.log()[-3000:])
    assert watch.most <= limit - reserve(limit), watch.most
    assert len(records(solver_site)) == 4
    assert "was not written" not in gw.log() and "Too many open files" not in gw.log(), gw.log()[-3000:]


import contextlib


def contextlib_null():
    return contextlib.nullcontext()


IMAGE = "reg.example/solver-img:1"


def shared_objects(pid: int) -> set[str]:
    """The shared objects mapped into the process."""
    found = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) == 6 else ""
            name = os.path.basename(path)
            if name.endswith(".so") or ".so." in name:
                found.add(path)
    return found


def test_a_run_loads_no_shared_object(gateway_process, site, http_server):
    from support.registry_docs import contract, dump
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    site.endpoint_solver(http_server, Response(200, {"status": "success", "cd": 0.1}),
                         layers=("prototype", "design_intent"))
    site.solvers({"svc": {"endpoint": http_server.url + "/svc"}, "img": {"image": IMAGE}})
    site.fake_bin.configure(
        "docker",
        images={IMAGE: {"Architecture": "amd64", "Os": "linux"}},
        files={IMAGE: {"/solver/solver.yaml": dump(contract("Img", kpis={"cd": {"direction": "minimize"}}))}},
        runs={IMAGE: {"result": {"status": "success", "cd": 0.2, "converged": True}}},
    )
    gw = gateway_process(env=site.env())
    before = shared_objects(gw.pid)
    client = SolverMCPClient()
    for solver in ("svc", "img"):
        assert client.simulate(**dict(RUN, solver=solver, attribution={"submitter": "u1", "job": 1}))["status"] \
            == "success"
    assert client.save_results(product_name="car1", domain="aero", kpis={"cd": 0.2}, solver="svc",
                               tag_baseline=True)["status"] == "ok"
    assert len(records(site)) == 2
    Path("/tmp/exp/newso.txt").write_text("\n".join(sorted(shared_objects(gw.pid) - before)))
    assert "\n".join(sorted(shared_objects(gw.pid) - before)) == ""
