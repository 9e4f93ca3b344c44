"""Dispatch overhead of one simulation run through the platform.

With the gateway already up and the example solver service answering at once,
the median of 20 ``Torvel.simulate`` calls is set against the floor of 20
sessions of the same MCP client calling a tool that does no work on the same
gateway (``save_results`` with no product name, which the gateway refuses
before it touches anything). Printed: both medians, their ratio, and where
the time of one run goes, each step timed on its own in this process:
the facade (loading is not part of a run; the case, the file payloads and the
client call around the gateway), the gateway's pre-flight (override filter and
resource gate), the solver request, and the provenance and run record.

The road is measured as the demo walks it, without a container client on
PATH (an endpoint solver needs none). Where this machine has one, the cost of
one start of it is measured too and printed beside the number of times a run
on a host with the client would start it (the registry's check of the
built-in image solvers and the provenance record's image digest).

Target: at most 3x the floor.
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNS = 20
TARGET = 3.0
REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))
sys.path.insert(0, str(REPO / "tests"))

from support.fakebin import path_without  # noqa: E402
from support.ports import free_port  # noqa: E402


def _median_ms(fn, runs: int = RUNS) -> float:
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        fn()
        times.append((time.perf_counter() - started) * 1000)
    return statistics.median(times)


def _container_client_start_ms() -> float | None:
    docker = shutil.which("docker")
    if not docker:
        return None
    return _median_ms(lambda: subprocess.run([docker, "image", "inspect", "torvel-bench-absent:0"],
                                             capture_output=True, timeout=10), 5)


def main() -> int:
    scratch = Path(tempfile.mkdtemp(prefix="torvel-bench-dispatch-")).resolve()
    import demo  # the demo's product builder, environment and service helpers

    client_start = _container_client_start_ms()
    os.environ["PATH"] = path_without(scratch / "bin", "docker")
    demo._prepare_environment(scratch)
    os.environ["TORVEL_GATEWAY_PORT"] = str(free_port())

    import httpx

    from torvel_platform.core import host_fit, provenance, run_ledger, solver
    from torvel_platform.core.api import Torvel
    from torvel_platform.core.gateway_control import ensure_gateway, stop_gateway
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    service = None
    gateway_started = False
    try:
        root = demo.make_product(Path(os.environ["TORVEL_PRODUCTS_DIR"]))
        service, endpoint = demo.start_service(scratch)
        demo.register_endpoint(endpoint)
        answer = ensure_gateway()
        gateway_started = True
        if answer.get("status") == "error":
            raise RuntimeError(answer.get("error"))
        product = Torvel.load(demo.PRODUCT)

        def one_run():
            result = product.simulate("aero", solver=demo.SOLVER, overrides={"speed_mps": 36.0})
            assert result and result.get("status") == "success", result

        def no_op_session():
            reply = SolverMCPClient().call_tool("save_results", {"product_name": "", "domain": "aero", "kpis": {}})
            assert reply.get("status") == "error", reply

        one_run()
        no_op_session()  # warm both paths
        floor = _median_ms(no_op_session)
        dispatch = _median_ms(one_run)

        # Where one run's time goes, each step on its own.
        client_time = []
        real_simulate = SolverMCPClient.simulate

        def timed_simulate(self, **kwargs):
            started = time.perf_counter()
            try:
                return real_simulate(self, **kwargs)
            finally:
                client_time.append((time.perf_counter() - started) * 1000)

        SolverMCPClient.simulate = timed_simulate
        facade_total = _median_ms(one_run, 10)
        SolverMCPClient.simulate = real_simulate
        gateway_call = statistics.median(client_time)

        case = solver.merge_solver_inputs(product.specs, demo.SOLVER, {"speed_mps": 36.0},
                                          product_name=demo.PRODUCT, design_keys=product.specs["_design_keys"])
        import yaml

        case_yaml = yaml.safe_dump(case, sort_keys=False, default_flow_style=False)

        def preflight():
            host_fit.filter_overrides(demo.SOLVER, case_yaml)
            host_fit.gate_solver_resources(demo.SOLVER)

        body = {"domain": "aero", "product_name": demo.PRODUCT, "nprocs": 1, "case_yaml": case_yaml,
                "geometry": {}}
        with httpx.Client(trust_env=False) as http:
            def solver_request():
                http.post(endpoint + "/run", json=body, timeout=10).raise_for_status()

            solver_ms = _median_ms(solver_request, 10)
        result = product.simulate("aero", solver=demo.SOLVER)

        def record():
            prov = provenance.build_provenance_record("", case_yaml)
            prov = provenance.with_attribution(prov, {"submitter": "bench", "job": "dispatch"})
            run_ledger.write_run_record(str(root), result, "aero", demo.SOLVER, provenance=prov)

        preflight_ms = _median_ms(preflight, 10)
        record_ms = _median_ms(record, 10)

        ratio = dispatch / floor
        print("container client          left off PATH, as on the demo's road")
        print(f"simulate through Torvel   median {dispatch:8.1f} ms over {RUNS} runs")
        print(f"floor: no-op MCP session  median {floor:8.1f} ms over {RUNS} sessions")
        print(f"ratio                     {ratio:8.2f}x (target <= {TARGET:.1f}x)")
        print("where one run's time goes (each step timed on its own):")
        print(f"  facade around the call  {facade_total - gateway_call:8.1f} ms")
        print(f"  MCP call to the gateway {gateway_call:8.1f} ms, of which:")
        print(f"    gateway pre-flight    {preflight_ms:8.1f} ms")
        print(f"    solver request        {solver_ms:8.1f} ms")
        print(f"    provenance and record {record_ms:8.1f} ms")
        print(f"    MCP session and rest  {gateway_call - preflight_ms - solver_ms - record_ms:8.1f} ms")
        if client_start is not None:
            print(f"with a container client on PATH, each run starts it 4 times (2 built-in image "
                  f"checks, 2 digest queries): +{4 * client_start:.1f} ms here ({client_start:.1f} ms a start)")
        return 0
    finally:
        if gateway_started:
            stop_gateway()
        if service is not None:
            demo.stop_service(service)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
