"""Demo: the road of one simulation run, on a scratch home and products folder.

1. The configuration a workstation run starts from (home folder, gateway settings).
2. A solver served over HTTP on 127.0.0.1 publishes its solver.yaml; the user
   registry names it; the registry routes the product's domain to it.
3. A product (a USD stage with design-intent and prototype sublayers) is read
   into its flat product spec and its sublayers put in the canonical order.
4. The case of one run is merged from the solver's defaults, the product and
   the user's overrides, and the run's provenance record is fingerprinted.
5. The run's result is written back into the product (prototype layer,
   history, provenance, baseline), targets are derived in design intent, the
   run gets its own result.usda, and the history is read back.
6. The product is frozen as release 1.0, a later run changes it, it is frozen
   as 1.1, and the difference between the two releases is printed.

No gateway or container engine is needed: the solver's answer is made up here.
"""

from __future__ import annotations

import os
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

SCRATCH = Path(tempfile.mkdtemp(prefix="torvel-demo-"))
os.environ["TORVEL_HOME"] = str(SCRATCH / "home")
os.environ["TORVEL_PRODUCTS_DIR"] = str(SCRATCH / "products")
os.environ["TZ"] = os.environ.get("TZ", "Europe/Berlin")
time.tzset()

import yaml  # noqa: E402
from pxr import Sdf, Usd  # noqa: E402

from torvel_platform.core import paths, product_stage, provenance, releases, run_ledger, solver  # noqa: E402
from torvel_platform.core.gateway_config import gateway_config  # noqa: E402

SOLVER_CONTRACT = {
    "name": "Demo panel-method aerodynamics",
    "version": "0.3.1",
    "kind": "physics",
    "kpis": {
        "cd": {"unit": "-", "direction": "minimize", "usd_attr": "torvel:current:cd"},
        "cl": {"unit": "-", "direction": "neutral"},
        "frontal_area_m2": {"unit": "m^2", "direction": "minimize"},
    },
    "products": {
        "hatchback": {
            "domain": "aero",
            "description": "Compact hatchback, closed cooling inlets",
            "inputs": {
                "speed_mps": {"type": "float", "default": 30.0, "min": 1.0, "max": 90.0,
                              "description": "Free-stream speed"},
                "yaw_deg": {"type": "float", "default": 0.0, "min": -15.0, "max": 15.0},
                "mesh_level": {"type": "int", "default": 2, "min": 1, "max": 5},
            },
        }
    },
    "tests": {
        "crosswind": {"description": "10 degrees of yaw at motorway speed",
                      "parameters": {"yaw_deg": 10.0, "speed_mps": 36.0}},
    },
}


def serve_solver_contract() -> ThreadingHTTPServer:
    body = yaml.safe_dump(SOLVER_CONTRACT, sort_keys=False).encode()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            found = self.path == "/solver.yaml"
            self.send_response(200 if found else 404)
            self.send_header("Content-Length", str(len(body) if found else 0))
            self.end_headers()
            if found:
                self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_product(products: Path) -> Path:
    folder = products / "hatchback"
    (folder / "layers").mkdir(parents=True)
    for layer_name, attrs in {
        "design_intent": {"torvel:product:mass_kg": 1240.0, "torvel:product:speed_mps": 33.0,
                          "torvel:product:domain": "aero",
                          "torvel:target:cd": 0.29, "torvel:target:cd_tol": 0.01},
        "prototype": {"torvel:current:cd": 0.31},
    }.items():
        layer = Sdf.Layer.CreateNew(str(folder / "layers" / f"{layer_name}.usda"))
        stage = Usd.Stage.Open(layer)
        prim = stage.DefinePrim("/Hatchback", "Xform")
        stage.SetDefaultPrim(prim)
        for name, value in attrs.items():
            kind = Sdf.ValueTypeNames.String if isinstance(value, str) else Sdf.ValueTypeNames.Double
            # Declared (not custom) attributes are the product's design-intent keys.
            prim.CreateAttribute(name, kind, custom=False).Set(value)
        layer.Save()
    root = Sdf.Layer.CreateNew(str(folder / "hatchback.usda"))
    # Deliberately out of order: the canonical order puts prototype first.
    root.subLayerPaths.append("layers/design_intent.usda")
    root.subLayerPaths.append("layers/prototype.usda")
    stage = Usd.Stage.Open(root)
    stage.SetDefaultPrim(stage.DefinePrim("/Hatchback", "Xform"))
    root.Save()
    return folder / "hatchback.usda"


def section(title: str) -> None:
    print(f"\n== {title}")


def main() -> int:
    section("Configuration")
    print(f"home folder        {paths.TORVEL_HOME}")
    print(f"upgrade check      {paths.check_version_upgrade()} (first run: no earlier version)")
    cfg = gateway_config()
    print(f"gateway            {cfg.host}:{cfg.port}, logs in {paths.relative_path(cfg.log_dir, SCRATCH)}")
    print(f"products folder    {cfg.products_dir}")
    print(f"target refresh     {cfg.target_refresh}")

    section("Solver registry")
    server = serve_solver_contract()
    endpoint = f"http://127.0.0.1:{server.server_address[1]}"
    paths.TORVEL_HOME.mkdir(parents=True, exist_ok=True)
    (paths.TORVEL_HOME / "solvers-registry.yaml").write_text(
        yaml.safe_dump({"solvers": {"demo-aero": {"endpoint": endpoint, "tier": "community"}}}))
    for domain in solver.list_domains():
        serving = [row.get("domain_alias") for row in domain["solvers"]]
        print(f"domain {domain['domain']:<10} status {domain['status']:<8} solvers {serving}, "
              f"default {domain['default_solver']}")
    record = solver.get_solver_config("demo-aero")
    print(f"demo-aero          {record['name']} {record['version']} at {record['endpoint']}")
    print(f"aero KPIs          {list(solver.get_domain_schema('aero')['kpis'])}")

    section("Product")
    root = make_product(Path(os.environ["TORVEL_PRODUCTS_DIR"]))
    print(f"reordered layers   {product_stage.ensure_canonical_layer_order(root)}")
    spec = product_stage.load_product(root)
    for key in ("mass_kg", "speed_mps", "cd", "target_cd", "target_cd_min", "target_cd_max"):
        print(f"  {key:<16} {spec[key]}")
    print(f"  design keys      {sorted(spec['_design_keys'])}")
    print(f"routed to          {[row['alias'] for row in solver.get_solvers_for_product('hatchback')]}")

    section("Case and provenance")
    preset, error = solver.resolve_test_preset("demo-aero", "crosswind", "hatchback")
    print(f"preset crosswind   {preset}")
    overrides = dict(preset, mesh_level=3)
    for key, value in overrides.items():
        _, problem = solver.validate_solver_override("demo-aero", key, str(value), product_name="hatchback")
        assert not problem, problem
    case = solver.merge_solver_inputs(spec, "demo-aero", overrides, product_name="hatchback",
                                      design_keys=spec["_design_keys"])
    case_yaml = yaml.safe_dump(case, sort_keys=False, default_flow_style=False)
    print("case.yaml:\n  " + case_yaml.strip().replace("\n", "\n  "))
    parameters = {k: {"value": v, "default": None, "path": "", "override": k in overrides}
                  for k, v in case.items()}
    prov = provenance.build_provenance_record("", case_yaml, parameters=parameters,
                                              solver_version=record["version"])
    prov = provenance.with_attribution(prov, {"submitter": "demo", "job": "crosswind-check"})
    print(f"fingerprint        {prov['fingerprint']}")

    section("Results back into the product")
    result = {"status": "success", "solver": "demo-aero", "converged": True,
              "cd": 0.2987, "cl": -0.041, "frontal_area_m2": 2.18, "provenance": prov}
    kpis = {"cd": result["cd"], "cl": result["cl"], "frontal_area_m2": result["frontal_area_m2"]}
    product_stage.write_domain_results(root, "aero", kpis, "demo-aero", provenance=prov,
                                                 parameters=parameters, save_target="prototype")
    print("prototype layer    written")
    print(f"baseline tagged    {product_stage.tag_baseline(root, 'aero', kpis)}")
    # Targets for the KPIs that have none yet (cd keeps its hand-set target).
    product_stage.write_domain_results(root, "aero", kpis, "demo-aero", provenance=prov,
                                       save_target="design_intent", only_missing_targets=True)
    spec = product_stage.load_product(root)
    for key in sorted(k for k in spec if k.startswith("target_")):
        print(f"  {key:<32} {spec[key]}")
    record_answer = run_ledger.write_run_record(root, result, "aero", "demo-aero", provenance=prov,
                                                parameters=parameters)
    print(f"run record         {record_answer}")
    for entry in product_stage.load_product_history(root):
        print(f"history            {entry['raw']}")

    section("Design releases")
    first = releases.freeze_release(root, "1.0", "first aero sign-off")
    print(f"frozen {first['version']:<11} {first['attributes_captured']} attributes, "
          f"layers {first['layers_captured']}")
    later = {"cd": 0.3051, "cl": -0.02, "frontal_area_m2": 2.18}
    product_stage.write_domain_results(root, "aero", later, "demo-aero", provenance=prov,
                                       parameters=parameters, save_target="prototype")
    second = releases.freeze_release(root, "1.1", "revised underbody")
    print(f"frozen {second['version']:<11} {second['attributes_captured']} attributes")
    for release in releases.list_releases(root):
        print(f"  {release['version']:<6} {release['validation_summary']}")
    print(f"again 1.0          {releases.freeze_release(root, '1.0')['error']}")
    print(releases.render_release_diff(releases.diff_releases(root, "1.0", "1.1")))
    server.shutdown()
    print(f"\nEverything above lives in {SCRATCH}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
