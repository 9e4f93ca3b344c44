"""The reserve of descriptors that connections never take: under a sustained
flood of another account's connections, at low limits of open files, the
owner's runs, the modules they load and their run records never meet "too
many open files", and the gateway lives. Also what makes it so: the accept
guard, and what a run loads, loaded at start."""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import errno
import logging
import os
import re
import socket
import sys
import threading
import time
from pathlib import Path

import pytest

from support.flood import bursts
from support.fresh import run_snippet
from support.httpserver import Response
from support.no_netlink import no_netlink  # noqa: F401
from support.registry_docs import contract, dump
from support.waits import eventually

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="descriptors are counted in /proc")

RUN = {"domain": "aero", "product_name": "car1", "solver": "svc", "case_yaml": "speed: 1\n"}
IMAGE = "reg.example/solver-img:1"
# Another account's flood: bursts of connections every INTERVAL_S (400 a
# burst: up to 4,000 a second), nothing sent on them, each burst closed
# hold_s later, for FLOOD_S.
FLOOD_S = 20.0
INTERVAL_S = 0.1
PRELOADED = "Loaded what a run uses"

class DescriptorWatch:
    """The most descriptors a process held, looked at every few ms."""

    def __init__(self, pid: int):
        self.pid = pid
        self.most = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self) -> None:
        while not self._stop.is_set():
            try:
                self.most = max(self.most, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:  # the process is gone
                return
            time.sleep(0.005)

    def __enter__(self) -> "DescriptorWatch":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


def owner_run() -> dict:
    """One run as a run goes: the gateway is looked for on its port (with
    the probes' 3 s time-outs), then the solver runs through the host's
    client."""
    from torvel_platform.core.gateway_control import ensure_gateway
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    found = ensure_gateway()
    assert found == {"status": "already_running", "port": found.get("port")}, found
    return SolverMCPClient().call_tool("simulate", RUN, read_timeout=60.0)


def run_records(site) -> list[Path]:
    return sorted((site.products / "car1" / "runs").rglob("result.usda"))


@linux_only
@pytest.mark.slow
@pytest.mark.alone
@pytest.mark.parametrize("limit, floods, burst, hold_s, diagnostics", [
    (1024, 1, 400, 1.0, True),
    (4096, 2, 800, 2.0, True),
    (1024, 1, 400, 1.0, False),
], ids=["1024", "4096, two floods", "1024, no socket diagnostics"])
def test_a_burst_flood_of_another_account_leaves_the_owner_its_reserve(request, other_account, gateway_process,
                                                                       owner_site, limit, floods, burst, hold_s,
                                                                       diagnostics):
    from torvel_platform.mcp.gateway_accept import reserve_for

    env = owner_site.env(**({} if diagnostics else {"LD_PRELOAD": request.getfixturevalue("no_netlink")}))
    gw = gateway_process(env=env, nofile=(limit, limit))
    assert gw.open_file_limits() == (limit, limit)
    assert ("socket tables are read instead" in gw.log()) != diagnostics
    assert eventually(lambda: PRELOADED in gw.log())

    with DescriptorWatch(gw.pid) as watch, concurrent.futures.ThreadPoolExecutor(1) as pool:
        with contextlib.ExitStack() as stack:
            children = [stack.enter_context(bursts(gw.port, burst, INTERVAL_S, FLOOD_S, account=other_account,
                                                         hold_s=hold_s))
                        for _ in range(floods)]
            time.sleep(2.0)
            for _ in range(3):
                assert pool.submit(owner_run).result(timeout=120)["status"] == "success"
                time.sleep(3.0)
            started = [child.report(timeout=FLOOD_S + 30)["started"] for child in children]
            # However fast this machine let it go, the flood kept more
            # connections open at once than the gateway may hold.
            assert sum(started) / FLOOD_S * hold_s > limit, started
        assert gw.running(), gw.log()[-3000:]
        assert owner_run()["status"] == "success"

    assert watch.most <= limit - reserve_for(limit), watch.most
    assert len(run_records(owner_site)) == 4
    log = gw.log()
    assert "was not written" not in log and "Too many open files" not in log, log[-3000:]


def shared_objects(pid: int) -> set[str]:
    """The shared objects mapped into the process."""
    found = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            name = os.path.basename(fields[5].strip()) if len(fields) == 6 else ""
            if name.endswith(".so") or ".so." in name:
                found.add(fields[5].strip())
    return found


@linux_only
def test_a_run_loads_no_shared_object(gateway_process, site, http_server):
    # A run of a solver at an endpoint, one of an image, and a save with a
    # baseline entry, on a gateway that has loaded what a run uses.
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
    assert eventually(lambda: PRELOADED in gw.log())
    before = shared_objects(gw.pid)

    client = SolverMCPClient()
    for solver in ("svc", "img"):
        result = client.simulate(**dict(RUN, solver=solver, attribution={"submitter": "u1", "job": 1}))
        assert result["status"] == "success", result
    assert client.save_results(product_name="car1", domain="aero", kpis={"cd": 0.2}, solver="svc",
                               tag_baseline=True) == {"status": "ok"}
    assert len(run_records(site)) == 2
    assert sorted(shared_objects(gw.pid) - before) == []


# Modules that a run might load, written to the test's folder: two that load,
# and one that raises as it loads; "torvel_preload_missing" is nowhere.
PRELOAD_FILES = {"torvel_preload_first": "", "torvel_preload_raises": "raise RuntimeError('broken on import')\n",
                 "torvel_preload_last": ""}
MISSING_LINE = ("Could not load torvel_preload_missing, which a run uses: ModuleNotFoundError: "
                "No module named 'torvel_preload_missing'")
RAISES_LINE = "Could not load torvel_preload_raises, which a run uses: RuntimeError: broken on import"
STAGE_LINE = "Could not read the USD library's plugins through a stage: RuntimeError: no plugins here"


@pytest.mark.parametrize("modules, stage_fails, lines", [
    (("torvel_preload_first", "torvel_preload_missing", "torvel_preload_last"), False, [MISSING_LINE]),
    (("torvel_preload_first", "torvel_preload_raises", "torvel_preload_last"), False, [RAISES_LINE]),
    (("torvel_preload_missing", "torvel_preload_raises", "torvel_preload_first", "torvel_preload_last"), True,
     [MISSING_LINE, RAISES_LINE, STAGE_LINE]),
    (("torvel_preload_first", "torvel_preload_last"), False, []),
], ids=["a missing module", "a module that raises", "both, and no stage", "all loaded"])
def test_what_fails_to_preload_is_one_line_and_the_rest_is_loaded(monkeypatch, caplog, tmp_path, modules,
                                                                  stage_fails, lines):
    # Each module, and the stage, that fails is named in one line with its
    # error (no traceback); the others are loaded all the same, and the line
    # of what was loaded ends the preload.
    from pxr import Usd

    from torvel_platform.mcp import gateway

    for name, text in PRELOAD_FILES.items():
        (tmp_path / f"{name}.py").write_text(text)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(gateway, "RUN_MODULES", modules)
    if stage_fails:
        def no_stage(*args):
            raise RuntimeError("no plugins here")

        monkeypatch.setattr(Usd.Stage, "CreateInMemory", no_stage)
    caplog.set_level(logging.INFO, logger=gateway.logger.name)
    try:
        gateway.preload_run_modules()
        loaded = {name for name in PRELOAD_FILES if name in sys.modules}
    finally:
        for name in PRELOAD_FILES:
            sys.modules.pop(name, None)

    records = [r for r in caplog.records if r.name == gateway.logger.name]
    assert [r.getMessage() for r in records if r.levelno >= logging.WARNING] == lines
    assert [r for r in records if r.exc_info] == []
    assert re.fullmatch(r"Loaded what a run uses in \d+\.\d\d s", records[-1].getMessage()), records[-1]
    assert loaded == {"torvel_preload_first", "torvel_preload_last"}


@pytest.mark.parametrize("limit, reserve", [(1024, 128), (2048, 256), (4096, 512), (65536, 8192), (256, 64),
                                            (64, 16)])
def test_the_reserve_is_the_larger_of_128_and_an_eighth_of_the_limit(limit, reserve):
    # Below 1024 it is a quarter of the limit at most, so that connections
    # keep some room.
    from torvel_platform.mcp.gateway_accept import connection_room, reserve_for

    assert reserve_for(limit) == reserve
    held = 20
    assert limit - connection_room(limit, held) - held >= reserve


# ---------------------------------------------------------------- the accept guard


def test_the_accept_guard_loads_without_the_connection_guard():
    # The connection guard loads the accept guard, never the other way round.
    out = run_snippet("""
        import sys
        import torvel_platform.mcp.gateway_accept
        print("torvel_platform.mcp.gateway_guard" in sys.modules)
        import torvel_platform.mcp.gateway
        print("torvel_platform.mcp.gateway_guard" in sys.modules)
    """).stdout.split()
    assert out == ["False", "True"]


def _guarded(listener_class, room: int):
    """A listener of ``listener_class`` on a free loopback port, under an
    accept guard of ``room`` whose connections are recorded, with a
    connection log of its own."""
    from torvel_platform.mcp import gateway_accept, gateway_guard

    (listener,) = [listener_class(family, kind, proto) for family, kind, proto, _, _ in
                   socket.getaddrinfo("127.0.0.1", 0, type=socket.SOCK_STREAM)[:1]]
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    made: list[asyncio.Transport] = []

    class Made(asyncio.Protocol):
        def connection_made(self, transport):
            made.append(transport)

    guard = gateway_accept.AcceptGuard(asyncio.get_running_loop(), [listener], Made, room=room,
                                       connection_log=gateway_guard.ConnectionLog(gateway_guard.logger))
    return listener, guard, made


def test_the_accept_guard_takes_no_more_than_its_room(monkeypatch):
    from torvel_platform.mcp import gateway_accept

    async def main() -> list[int]:
        listener, guard, made = _guarded(gateway_accept._Listener, room=5)
        port = listener.getsockname()[1]
        clients = [socket.create_connection(("127.0.0.1", port), timeout=5.0) for _ in range(12)]
        seen = []
        try:
            guard.start()
            # However many wait, and however many turns go by, five at most.
            for _ in range(20):
                await asyncio.sleep(0.01)
            seen.append(len(made))
            seen.append(guard.open)
            # Each one closed makes room for the next that waits.
            for transport in made[:3]:
                transport.close()
            for _ in range(20):
                await asyncio.sleep(0.01)
            seen.append(len(made))
            # All are taken in the end, and none is counted once closed.
            async with asyncio.timeout(5.0):
                while len(made) < 12:
                    for transport in made:
                        transport.close()
                    await asyncio.sleep(0.01)
            for transport in made:
                transport.close()
            await asyncio.sleep(0.05)
            seen.append(guard.open)
        finally:
            guard.stop()
            listener.close()
            for client in clients:
                client.close()
        return seen

    assert asyncio.run(main()) == [5, 5, 8, 0]


@pytest.mark.parametrize("failures, waits, lines", [
    ([errno.EMFILE] * 3, True, ["Could not accept a connection: [Errno 24] Too many open files"]),
    ([errno.ECONNABORTED, errno.EPROTO], False, []),
], ids=["out of descriptors", "connections that failed before they were taken"])
def test_a_failed_accept(monkeypatch, caplog, failures, waits, lines):
    # Out of descriptors all the same (the gateway's own work took them): the
    # connection waits in the kernel's queue and is taken a while later, with
    # one line. A connection that failed on its own way in is passed over for
    # the next, at once and without a line.
    from torvel_platform.mcp import gateway_accept, gateway_guard

    monkeypatch.setattr(gateway_accept, "ACCEPT_RETRY_S", 0.2)
    caplog.set_level(logging.WARNING, logger=gateway_guard.logger.name)
    left = list(failures)

    class Failing(gateway_accept._Listener):
        def take(self):
            if left:
                code = left.pop(0)
                raise OSError(code, os.strerror(code))
            return super().take()

    async def main() -> tuple[float, int]:
        listener, guard, made = _guarded(Failing, room=10)
        client = socket.create_connection(listener.getsockname(), timeout=5.0)
        try:
            began = time.monotonic()
            guard.start()
            async with asyncio.timeout(5.0):
                while not made:
                    await asyncio.sleep(0.01)
            return time.monotonic() - began, len(made)
        finally:
            guard.stop()
            listener.close()
            client.close()
            for transport in made:
                transport.close()

    took, count = asyncio.run(main())
    assert count == 1 and not left
    if waits:
        assert took >= len(failures) * 0.2 - 0.05
    assert [r.getMessage() for r in caplog.records if r.name == gateway_guard.logger.name] == lines
