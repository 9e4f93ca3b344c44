"""Demo: the road of one simulation run, end to end.

    python examples/demo.py [--scratch FOLDER]

Everything happens in a scratch folder (a new temporary one unless given): the
home folder, the workspace with its products, the gateway's log and work
folders. The gateway listens on a free loopback port, so a gateway or home
folder of your own is never touched. No network beyond 127.0.0.1 is used and
no language model. No container engine is needed: the registry and the gateway
ask a `docker` client about images when one is on PATH, and without an engine
those questions change nothing.

It needs `lsof` on PATH (the gateway's stop finds the gateway's process with
it); without it the demo says how to install it and starts nothing.

1. A sample product: design-intent targets, range parameters, one competitor.
2. The example solver service (examples/solver_service) starts as a child
   process and is registered as an endpoint solver; the registry reads its
   solver.yaml.
3. The product loads through the platform class and is frozen as release 1.0.
4. One aero run: the facade starts the gateway on demand and dispatches the
   case through it to the service.
5. The result is gated against the product's targets and saved into the
   product (prototype layer, history, run record, derived targets).
6. Release 1.1 is frozen and diffed against 1.0.
7. The gateway and the service are stopped, also when a step fails.
"""

from __future__ import annotations

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SERVICE = HERE / "solver_service" / "service.py"
PRODUCT = "hatchback"
SOLVER = "example-aero"


LSOF_MISSING = (
    "lsof was not found on PATH. The gateway's stop finds the gateway's process with it; "
    "without it the stop answers \"Gateway running but PID unknown\" and the gateway "
    "started here keeps running. Install lsof first (Debian, Ubuntu: apt install lsof; "
    "Fedora, RHEL: dnf install lsof; macOS has it) and start again."
)


def missing_prerequisite() -> str | None:
    """What is missing for a run that stops what it started, or None.

    Elsewhere than on Windows (where `netstat` is used) the gateway's stop
    names the listening process with `lsof`."""
    if sys.platform != "win32" and shutil.which("lsof") is None:
        return LSOF_MISSING
    return None


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _prepare_environment(scratch: Path) -> None:
    """Point every folder and the gateway port of this process at the scratch folder.

    Set before the package is imported: the home folder is fixed at import and
    the gateway settings when they are first read. The gateway child inherits
    the same environment."""
    os.environ["TORVEL_HOME"] = str(scratch / "home")
    os.environ["TORVEL_ROOT"] = str(scratch / "workspace")
    os.environ["TORVEL_PRODUCTS_DIR"] = str(scratch / "workspace" / "products")
    os.environ["TORVEL_WORK_ROOT"] = str(scratch / "runs")
    os.environ["TORVEL_LOG_DIR"] = str(scratch / "home" / "logs")
    os.environ["TORVEL_GATEWAY_HOST"] = "127.0.0.1"
    os.environ["TORVEL_GATEWAY_PORT"] = str(_free_port())
    os.environ["TORVEL_TARGET_REFRESH"] = "auto"
    os.environ.pop("TORVEL_GATEWAY_ALLOWED_HOSTS", None)
    # Loopback traffic never goes through a proxy.
    no_proxy = ",".join(filter(None, [os.environ.get("NO_PROXY", ""), "127.0.0.1", "localhost"]))
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = no_proxy


def section(title: str) -> None:
    print(f"\n== {title}", flush=True)


def make_product(products: Path) -> Path:
    """A hatchback: design intent (targets, range parameters), an earlier
    prototype figure and one benchmarked competitor."""
    from pxr import Sdf, Usd

    folder = products / PRODUCT
    (folder / "layers").mkdir(parents=True)
    double, text = Sdf.ValueTypeNames.Double, Sdf.ValueTypeNames.String
    layers = {
        "design_intent": {
            "torvel:product:name": "Hatchback EV",
            "torvel:product:domain": "aero",
            "torvel:product:mass": 1650.0,
            "torvel:product:frontal_area": 2.2,
            "torvel:product:battery_capacity_kwh": 64.0,
            "torvel:target:cd": 0.27,
            "torvel:target:cd_tol": 0.015,
        },
        "prototype": {"torvel:current:cd": 0.29},
    }
    for layer_name, attrs in layers.items():
        layer = Sdf.Layer.CreateNew(str(folder / "layers" / f"{layer_name}.usda"))
        stage = Usd.Stage.Open(layer)
        prim = stage.DefinePrim("/Hatchback", "Xform")
        stage.SetDefaultPrim(prim)
        for name, value in attrs.items():
            kind = text if isinstance(value, str) else double
            # Declared attributes of the design-intent layer are its design keys.
            prim.CreateAttribute(name, kind, custom=False).Set(value)
        if layer_name == "design_intent":
            rival = stage.DefinePrim("/Hatchback/Competitors/rival_ev", "Xform")
            for name, value in {"torvel:product:name": "Rival EV", "torvel:current:cd": 0.28,
                                "torvel:product:reference_area_m2": 2.3,
                                "torvel:product:mass": 1900.0}.items():
                rival.CreateAttribute(name, text if isinstance(value, str) else double).Set(value)
        layer.Save()
    root = Sdf.Layer.CreateNew(str(folder / f"{PRODUCT}.usda"))
    root.subLayerPaths.append("layers/design_intent.usda")
    root.subLayerPaths.append("layers/prototype.usda")
    stage = Usd.Stage.Open(root)
    stage.SetDefaultPrim(stage.DefinePrim("/Hatchback", "Xform"))
    root.Save()
    return folder / f"{PRODUCT}.usda"


def start_service(scratch: Path) -> tuple[subprocess.Popen, str]:
    """The example solver service as a child process; its address once it listens."""
    log = open(scratch / "solver_service.log", "wb")
    proc = subprocess.Popen([sys.executable, "-u", str(SERVICE), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
    log.close()
    line = proc.stdout.readline().decode().strip()
    if not line.startswith("listening on "):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"the example solver service did not start: {line!r}")
    return proc, line.removeprefix("listening on ")


def stop_service(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.stdout:
        proc.stdout.close()


def register_endpoint(endpoint: str) -> None:
    """Name the service in the user registry; its contract is read from it."""
    import yaml

    from torvel_platform.core import paths, solver

    # The gateway starts only in a home folder that is the account's alone,
    # whatever the umask made of it.
    paths.TORVEL_HOME.mkdir(mode=0o700, parents=True, exist_ok=True)
    paths.TORVEL_HOME.chmod(0o700)
    registry = paths.TORVEL_HOME / "solvers-registry.yaml"
    registry.write_text(yaml.safe_dump({"solvers": {SOLVER: {"endpoint": endpoint, "tier": "community"}}}))
    solver.invalidate_solver_cache()


def freeze(root: Path, scratch: Path, version: str, notes: str) -> dict:
    """Freeze the product as release `version` and show where it went."""
    from torvel_platform.core import releases

    frozen = releases.freeze_release(str(root), version, notes)
    if frozen.get("status") != "frozen":
        raise RuntimeError(f"release {version} was not frozen: {frozen.get('error')}")
    print(f"freeze             {frozen['status']} -> {Path(frozen['path']).relative_to(scratch)}")
    return frozen


def run(scratch: Path, started: dict) -> int:
    from torvel_platform.core import paths, product_stage, releases, solver, stage_saver
    from torvel_platform.core.api import Torvel
    from torvel_platform.core.gateway_config import gateway_config

    section("Configuration")
    cfg = gateway_config()
    print(f"home folder        {paths.TORVEL_HOME}")
    print(f"products folder    {cfg.products_dir}")
    print(f"gateway            {cfg.host}:{cfg.port} (started on demand)")
    print(f"target refresh     {cfg.target_refresh}")

    section("Product")
    root = make_product(Path(os.environ["TORVEL_PRODUCTS_DIR"]))
    print(f"root file          {root.relative_to(scratch)}")

    section("Solver")
    proc, endpoint = start_service(scratch)
    started["service"] = proc
    register_endpoint(endpoint)
    record = solver.get_solver_config(SOLVER)
    if not record or "name" not in record:
        raise RuntimeError(f"the registry could not read the contract of {SOLVER} at {endpoint}")
    print(f"{SOLVER:<18} {record['name']} {record.get('version', '')} at {endpoint}")
    schema = solver.get_domain_schema("aero")
    print(f"aero KPIs          {', '.join(schema['kpis'])}")
    print(f"solvers for {PRODUCT}  {[row['alias'] for row in solver.get_solvers_for_product(PRODUCT)]}")

    product = Torvel.load(PRODUCT)
    print(f"loaded             {product!r}")
    print(f"domains            {product.available_domains()}")
    for key, value in product.targets.items():
        print(f"  target {key:<24} {value}")

    section("Release 1.0")
    frozen = freeze(root, scratch, "1.0", "Before the first aero run")
    print(f"captured           {frozen['attributes_captured']} attributes, layers {frozen['layers_captured']}")
    print(f"validation         {releases.read_release(str(root), '1.0')['metadata']['validation_summary']}")

    section("Simulation")
    print(product.set_solver("aero", SOLVER))
    started["gateway"] = True
    result = product.simulate("aero", solver=SOLVER, overrides={"speed_mps": 36.0}, nprocs=2,
                              attribution={"submitter": "demo", "job": "first aero run"})
    if not isinstance(result, dict) or result.get("status") != "success":
        raise RuntimeError(f"the run did not succeed: {result!r}")
    for key in schema["kpis"]:
        print(f"  {key:<16} {result.get(key)}")
    print(f"  converged        {result.get('converged')} after {result.get('timesteps_run')} steps")
    print(f"  fingerprint      {result['provenance']['fingerprint']}")
    prov = result["provenance"]
    print(f"  submitted by     {prov.get('attribution_submitter')} ({prov.get('attribution_job')})")

    section("Gates")
    evaluation = product.evaluate_gates(results={"aero": result})
    for gate in evaluation["gates"]:
        bounds = f"[{gate['target_min']}, {gate['target_max']}]"
        print(f"  {gate['req_id']:<10} {gate['status']:<6} value {gate['value']} target {bounds}")
    print(f"  {evaluation['summary']}")

    section("Save")
    saved = stage_saver.prompt_save_usd(product, results={"aero": result},
                                        all_gates_passed=evaluation["all_passed"])
    print(f"saved              {saved}")
    records = sorted(root.parent.glob("runs/*/*/result.usda"))
    for path in records:
        print(f"run record         {path.relative_to(scratch)}")
    history = product_stage.load_product_history(str(root))
    if history:
        print(f"history entry      {history[-1]['raw']}")
    spec = product_stage.load_product(str(root))
    for key in sorted(k for k in spec if k.startswith("target_") and k.endswith(("_min", "_max"))):
        print(f"  {key:<28} {spec[key]}")

    section("Release 1.1 and the diff")
    freeze(root, scratch, "1.1", "After the first aero run")
    print(releases.render_release_diff(releases.diff_releases(str(root), "1.0", "1.1")))
    return 0


def shut_down(started: dict) -> list[str]:
    """Stop what the demo started; the problems met on the way."""
    problems = []
    if started.get("gateway"):
        try:
            from torvel_platform.core.gateway_control import stop_gateway

            answer = stop_gateway()
            print(f"gateway            {answer.get('status')}")
            if answer.get("status") not in ("stopped", "not_running"):
                problems.append(f"gateway stop: {answer}")
        except Exception as exc:  # noqa: BLE001 - report and go on stopping
            problems.append(f"gateway stop: {exc}")
    proc = started.get("service")
    if proc is not None:
        stop_service(proc)
        print("solver service     stopped")
    return problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="The road of one simulation run, end to end.")
    parser.add_argument("--scratch", type=Path, help="folder for everything the demo writes (new)")
    args = parser.parse_args(argv)
    missing = missing_prerequisite()
    if missing:
        print(missing, file=sys.stderr)
        return 1
    if args.scratch:
        # The gateway starts only where no other account may change the way
        # to its home folder, whatever the umask made of a new folder.
        args.scratch.mkdir(mode=0o700, parents=True, exist_ok=False)
        args.scratch.chmod(0o700)
        scratch = args.scratch.resolve()
    else:
        scratch = Path(tempfile.mkdtemp(prefix="torvel-demo-")).resolve()
    _prepare_environment(scratch)

    started: dict = {}
    status = 1
    began = time.monotonic()
    try:
        status = run(scratch, started)
    except Exception as exc:  # noqa: BLE001 - the demo reports any failure and exits non-zero
        print(f"\nDemo failed: {type(exc).__name__}: {exc}", file=sys.stderr)
        status = 1
    finally:
        section("Shutting down")
        problems = shut_down(started)
        for problem in problems:
            print(f"problem: {problem}", file=sys.stderr)
        if problems:
            status = status or 1
    print(f"\nEverything above lives in {scratch} ({time.monotonic() - began:.1f} s)")
    return status


if __name__ == "__main__":
    sys.exit(main())
