"""The owner's gateway under another account's storm of connections, in a
network namespace of its own, so that nothing else on the machine sees the
storm.

The storm is ``connect_storm.c`` (next to this file): each process keeps a
number of non-blocking connects in flight to the gateway's port, closes each
connection as soon as it is made or has failed, starts a new one in its place,
and ends by itself after its duration, printing what it did as JSON.

Run as a program, under ``unshare --net`` (root), this file is the scenario:

    python storm.py run SCRATCH PROGRAM OUTER_NAMESPACE [--duration S]
                    [--processes N] [--in-flight N]
        refuses to run in the network namespace OUTER_NAMESPACE (the
        starter's, as /proc/self/ns/net names it), brings ``lo`` up, builds a
        site in SCRATCH (a TORVEL_HOME of mode 0700 that the owner's process
        and the gateway share, products with "car1", a solver "svc" served by
        a loopback HTTP server), starts the gateway with soft = hard limit of
        open files 1024, makes one owner round before the storm, then starts
        N storm processes of PROGRAM as uid 65534, each in a session of its
        own, and while they run makes owner rounds: ``ensure_gateway()`` and
        one ``simulate`` through the host's client. Every process it starts
        is recorded in SCRATCH/pids.jsonl (with its start time) as soon as
        it runs, every round in SCRATCH/rounds.jsonl as soon as it is over. It then waits for the
        storm's end, looks at the gateway, stops it and the HTTP server, and
        prints one JSON report on standard output.

On the test side::

    program = build_program(folder)          # skips where no C compiler builds it
    skip_reason = namespace_unavailable()    # None where a namespace can be had
    with scenario(tmp_path / "storm", program, duration_s=45) as child:
        report = child.report(timeout=100)
    assert leftovers(tmp_path / "storm", program) == {}

The scenario runs in a session of its own; at the exit of the ``with`` block
its process group is killed, and so is every process it recorded that is
still there (the gateway, the storm processes of uid 65534, which run in
sessions of their own) and every process with the scenario's marker in its
environment, until all are gone. The anonymous network namespace
goes away with the last of them.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

PROGRAM = Path(__file__).resolve()
SOURCE = PROGRAM.with_name("connect_storm.c")
TESTS_DIR = PROGRAM.parents[1]
# Names the scenario's processes in their environment.
MARKER = "STORM_SCENARIO_SCRATCH"
PIDS = "pids.jsonl"
ROUNDS = "rounds.jsonl"
NOFILE = (1024, 1024)
RUN = {"domain": "aero", "product_name": "car1", "solver": "svc", "case_yaml": "speed: 1\n"}
# The storm fills the gateway's listen queue within this time.
SETTLE_S = 2.0
# No round starts this close to the storm's end.
END_MARGIN_S = 2.0
PAUSE_S = 0.2
# What the storm processes get beyond their duration to end and report.
STORM_GRACE_S = 15.0


# ---------------------------------------------------------------- the test side


def build_program(folder: Path) -> Path:
    """The storm program compiled into ``folder`` (mode 0755); the test is
    skipped, with the reason, where no C compiler builds it."""
    import pytest

    program = Path(folder) / "connect_storm"
    try:
        done = subprocess.run(["cc", "-O2", "-Wall", "-o", str(program), str(SOURCE)],
                              capture_output=True, text=True, timeout=120)
    except OSError as exc:
        pytest.skip(f"no C compiler for the storm program: {exc}")
    if done.returncode != 0:
        pytest.skip(f"the storm program does not build: {done.stderr}")
    program.chmod(0o755)
    return program


def namespace_unavailable() -> str | None:
    """Why this process cannot give a child a network namespace of its own
    with a working loopback interface; None where it can."""
    if not sys.platform.startswith("linux"):
        return "network namespaces are Linux's"
    if os.geteuid() != 0:
        return "a network namespace of the test's own and a storm of uid 65534 need root"
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} was not found on PATH"
    try:
        done = subprocess.run(["unshare", "--net", "ip", "link", "set", "lo", "up"], capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return f"unshare --net ip link set lo up: {exc}"
    if done.returncode != 0:
        return f"unshare --net ip link set lo up failed ({done.returncode}): {done.stderr.strip()}"
    return None


def start_time(pid: int) -> int | None:
    """When process ``pid`` started (in clock ticks since boot), which tells
    it from a later process that got the same pid; None when there is none."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[19])


def recorded(scratch: Path) -> list[tuple[int, int]]:
    """The (pid, start time) of every process the scenario recorded."""
    try:
        lines = (Path(scratch) / PIDS).read_text().splitlines()
    except OSError:
        return []
    return [(entry["pid"], entry["start"]) for entry in map(json.loads, filter(str.strip, lines))]


def leftovers(scratch: Path, program: Path) -> dict[int, str]:
    """The processes of the scenario still there: those that hold the
    scratch folder in their environment or the storm program's folder in
    their command line."""
    from support.ports import processes_with

    return {**processes_with(Path(scratch), where="environ"), **processes_with(Path(program).parent)}


class ScenarioChild:
    def __init__(self, proc: subprocess.Popen, scratch: Path):
        self.proc = proc
        self.scratch = scratch

    def rounds(self) -> list[dict]:
        """The owner rounds recorded so far (a line cut short by a kill is
        left out)."""
        try:
            lines = (self.scratch / ROUNDS).read_text().splitlines()
        except OSError:
            return []
        rounds = []
        for line in lines:
            with contextlib.suppress(ValueError):
                rounds.append(json.loads(line))
        return rounds

    def report(self, timeout: float) -> dict:
        """The scenario's report, once it has ended by itself within
        ``timeout``; AssertionError, with what it recorded, otherwise."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            out, err = self.proc.communicate()
            raise AssertionError(f"the storm scenario did not end within {timeout} s; its rounds so far:\n"
                                 + "\n".join(map(json.dumps, self.rounds())) + f"\n{err[-4000:]}")
        lines = out.strip().splitlines()
        try:
            answer = json.loads(lines[-1]) if self.proc.returncode == 0 and lines else None
        except ValueError:
            answer = None
        if answer is None:
            raise AssertionError(f"the storm scenario failed ({self.proc.returncode}):\n{out[-4000:]}\n"
                                 f"{err[-8000:]}")
        return answer

    def stop(self) -> None:
        """Kill the scenario's process group, every process it recorded that
        is still there and every process with its marker (all of them its
        own: a gateway it started before it could record it, say); wait
        until all are gone (reaped, by their parent or, once the scenario is
        gone, by the system)."""
        from support.ports import processes_with

        if self.proc.returncode is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()
        deadline = time.monotonic() + 10.0
        while True:
            alive = {pid for pid, start in recorded(self.scratch) if start_time(pid) == start}
            alive.update(processes_with(self.scratch, where="environ"))
            if not alive or time.monotonic() > deadline:
                return
            for pid in alive:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.05)


@contextlib.contextmanager
def scenario(scratch: Path, program: Path, *, duration_s: float = 45.0, processes: int = 4,
             in_flight: int = 2000):
    """The scenario as a child in a network namespace of its own (the
    caller has made sure one can be had); always ended at the exit of the
    ``with`` block."""
    scratch = Path(scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    argv = ["unshare", "--net", sys.executable, str(PROGRAM), "run", str(scratch), str(program),
            os.readlink("/proc/self/ns/net"), "--duration", str(duration_s), "--processes", str(processes),
            "--in-flight", str(in_flight)]
    env = {key: value for key, value in os.environ.items() if not key.startswith("TORVEL_")}
    env[MARKER] = str(scratch)
    proc = subprocess.Popen(argv, env=env, cwd=scratch, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    child = ScenarioChild(proc, scratch)
    try:
        yield child
    finally:
        child.stop()


# ---------------------------------------------------------------- the child


def _record(scratch: Path, name: str, entry: dict) -> None:
    with open(scratch / name, "a", encoding="utf-8") as fh:
        fh.write(json.dumps(entry) + "\n")
        fh.flush()
        os.fsync(fh.fileno())


def _site(scratch: Path) -> dict:
    """The folders of the site and this process's environment for them; the
    same TORVEL_HOME for the owner and the gateway."""
    home, products, work = scratch / "home", scratch / "products", scratch / "work"
    for folder in (home, products, work):
        folder.mkdir(parents=True, exist_ok=True)
    home.chmod(0o700)
    env = {"TORVEL_HOME": str(home), "TORVEL_PRODUCTS_DIR": str(products), "TORVEL_WORK_ROOT": str(work),
           "TORVEL_TARGET_REFRESH": "auto"}
    for key in [key for key in os.environ if key.startswith("TORVEL_")]:
        del os.environ[key]
    os.environ.update(env)
    return env


def _solver(server, home: Path, products: Path) -> None:
    from support.httpserver import Response
    from support.registry_docs import contract, dump
    from support.usd_product import build_product

    server.route("/svc/solver.yaml", body=dump(contract("Svc", kpis={"cd": {"direction": "minimize"}})))
    server.route("/svc/run", Response(200, {"status": "success", "cd": 0.1}), method="POST")
    (home / "solvers-registry.yaml").write_text(dump({"solvers": {"svc": {"endpoint": server.url + "/svc"}}}),
                                                encoding="utf-8")
    build_product(products, "car1", layers=("prototype",))


def _text(value) -> str:
    try:
        return json.dumps(value)
    except (TypeError, ValueError):
        return repr(value)


def _owner_round(index: int, began: float, port: int) -> dict:
    """``ensure_gateway()`` and one run, as the owner's session makes them;
    what each did, and its failures with their texts."""
    from torvel_platform.core.gateway_control import ensure_gateway
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    entry: dict = {"round": index, "at_s": round(time.monotonic() - began, 2), "failures": []}
    printed = io.StringIO()
    start = time.monotonic()
    try:
        with contextlib.redirect_stdout(printed):
            found = ensure_gateway()
    except Exception as exc:
        found = None
        entry["failures"].append(f"ensure_gateway raised {type(exc).__name__}: {exc}")
    entry["ensure_s"] = round(time.monotonic() - start, 2)
    entry["printed"] = printed.getvalue()
    if found is not None and found != {"status": "already_running", "port": port}:
        entry["failures"].append(f"ensure_gateway returned {_text(found)}")
    for line in entry["printed"].splitlines():
        if "Could not" in line or "starting it" in line:
            entry["failures"].append(f"ensure_gateway printed: {line}")

    start = time.monotonic()
    try:
        result = SolverMCPClient().simulate(**RUN)
    except Exception as exc:
        result = None
        entry["failures"].append(f"simulate raised {type(exc).__name__}: {exc}")
    entry["simulate_s"] = round(time.monotonic() - start, 2)
    entry["simulated"] = isinstance(result, dict) and result.get("status") == "success"
    if result is not None and not entry["simulated"]:
        entry["failures"].append(f"simulate returned {_text(result)[:2000]}")
    return entry


def _storm(program: Path, port: int, in_flight: int, duration_s: float, scratch: Path) -> subprocess.Popen:
    from support.unprivileged import popen_args

    argv, kwargs = popen_args([str(program), "127.0.0.1", str(port), str(in_flight), str(duration_s)])
    env = {"PATH": "/usr/bin:/bin", MARKER: str(scratch)}
    proc = subprocess.Popen(argv, env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, **kwargs)
    _record(scratch, PIDS, {"role": "storm", "pid": proc.pid, "start": start_time(proc.pid)})
    return proc


def _storm_report(proc: subprocess.Popen, deadline: float) -> dict:
    try:
        out, err = proc.communicate(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return {"error": f"did not end in time: {err.strip()[-500:]}"}
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": f"exited with {proc.returncode}: {err.strip()[-500:]}"}


def listen_overflows() -> int:
    """How often this network namespace's listening sockets have dropped a
    connection because their queue was full (TcpExt ListenOverflows)."""
    lines = [line.split() for line in Path("/proc/net/netstat").read_text().splitlines()
             if line.startswith("TcpExt:")]
    names, values = lines[0], lines[1]
    return int(values[names.index("ListenOverflows")])


def _run(args: argparse.Namespace) -> int:
    scratch = Path(args.scratch).resolve()
    if os.readlink("/proc/self/ns/net") == args.outer_namespace:
        print("the scenario runs only in a network namespace of its own (unshare --net)", file=sys.stderr)
        return 2
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    env = _site(scratch)
    (scratch / "logs").mkdir(exist_ok=True)

    from support.gateway import start_gateway
    from support.httpserver import LoopbackServer
    from support.ports import free_port

    port = free_port()
    os.environ["TORVEL_GATEWAY_PORT"] = str(port)
    report: dict = {"port": port, "namespace": os.readlink("/proc/self/ns/net"), "rounds": [], "storm": []}
    server = LoopbackServer()
    server.start()
    gateway = None
    storms: list[subprocess.Popen] = []
    try:
        _solver(server, Path(env["TORVEL_HOME"]), Path(env["TORVEL_PRODUCTS_DIR"]))
        gateway = start_gateway(log_dir=scratch / "logs", port=port, env=env, nofile=NOFILE)
        _record(scratch, PIDS, {"role": "gateway", "pid": gateway.pid, "start": start_time(gateway.pid)})
        report["gateway_nofile"] = list(gateway.open_file_limits())
        deadline = time.monotonic() + 30.0
        while "Loaded what a run uses" not in gateway.log() and time.monotonic() < deadline:
            time.sleep(0.1)

        began = time.monotonic()
        report["before_storm"] = _owner_round(0, began, port)
        _record(scratch, ROUNDS, report["before_storm"])

        overflows = listen_overflows()
        began = time.monotonic()
        storms = [_storm(Path(args.program), port, args.in_flight, args.duration, scratch)
                  for _ in range(args.processes)]
        storm_end = began + args.duration
        time.sleep(SETTLE_S)
        index = 1
        while time.monotonic() < storm_end - END_MARGIN_S:
            entry = _owner_round(index, began, port)
            report["rounds"].append(entry)
            _record(scratch, ROUNDS, entry)
            index += 1
            time.sleep(PAUSE_S)
        report["rounds_ended_s"] = round(time.monotonic() - began, 2)
        report["storm"] = [_storm_report(proc, storm_end + STORM_GRACE_S) for proc in storms]
        report["storm_ended_s"] = round(time.monotonic() - began, 2)
        report["listen_overflows"] = listen_overflows() - overflows

        report["gateway_alive"] = gateway.running()
        try:
            report["health_after"] = gateway.health().status_code
        except Exception as exc:
            report["health_after"] = f"{type(exc).__name__}: {exc}"
        report["run_records"] = len(list((Path(env["TORVEL_PRODUCTS_DIR"]) / "car1" / "runs")
                                         .rglob("result.usda")))
        report["gateway_log_tail"] = gateway.log()[-3000:]
    finally:
        for proc in storms:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if gateway is not None:
            gateway.stop()
        server.stop()
    print(json.dumps(report), flush=True)
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="storm.py")
    commands = parser.add_subparsers(dest="command", required=True)
    p_run = commands.add_parser("run")
    p_run.add_argument("scratch")
    p_run.add_argument("program")
    p_run.add_argument("outer_namespace")
    p_run.add_argument("--duration", type=float, default=45.0)
    p_run.add_argument("--processes", type=int, default=4)
    p_run.add_argument("--in-flight", type=int, default=2000)
    args = parser.parse_args(argv)
    return _run(args)


if __name__ == "__main__":
    if str(TESTS_DIR) not in sys.path:
        sys.path.insert(0, str(TESTS_DIR))
    sys.exit(main())
