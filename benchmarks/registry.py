"""Solver registry queries over 50 solvers with a warm cache.

Times `list_domains` and `get_domain_schemas` (built-in, user and mirrored
solvers, every record already enriched) and prints the cost per query next to
a plain dictionary walk over the same records that builds the same result.
`list_domains` reads the domain metadata out of the defaults file at every
call; its floor pays the same read, and that read's share is printed too.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import yaml

SCRATCH = Path(tempfile.mkdtemp(prefix="torvel-bench-"))
os.environ["TORVEL_HOME"] = str(SCRATCH / "home")

import torvel_platform.core.solver as solver  # noqa: E402

DOMAINS = ["aero", "dynamics", "thermal", "acoustics", "structures"]
N_BUILTIN, N_USER = 10, 40


def contract(i: int) -> dict:
    domain = DOMAINS[i % len(DOMAINS)]
    kpis = {f"k{j}": {"unit": "-", "direction": "minimize", "name": f"KPI {j}"} for j in range(i % 7, i % 7 + 6)}
    products = {f"p{i}_{d}": {"domain": d, "inputs": {"speed": {"type": "float", "default": 30.0}}}
                for d in (domain, DOMAINS[(i + 1) % len(DOMAINS)])}
    return {"name": f"Solver {i}", "version": "1.0", "kpis": kpis, "products": products}


def setup() -> None:
    home = SCRATCH / "home"
    home.mkdir(parents=True)
    defaults = {"solvers": {f"builtin-{i}": {"image": f"reg/builtin-{i}:1", "tier": "builtin"}
                            for i in range(N_BUILTIN)},
                "domains": {d: {"status": "active"} for d in DOMAINS}}
    (SCRATCH / "defaults.yaml").write_text(yaml.safe_dump(defaults, sort_keys=False))
    user = {}
    for i in range(N_USER):
        rec = solver._normalize_manifest(contract(N_BUILTIN + i), image=f"reg/user-{i}:1")
        rec["alias"] = f"user-{i}"
        user[f"user-{i}"] = rec
    (home / "solvers-registry.yaml").write_text(yaml.safe_dump({"solvers": user}))
    mirror = {f"builtin-{i}": f"mirror.local/builtin-{i}:1" for i in range(0, N_BUILTIN, 2)}
    mirror.update({f"user-{i}": f"mirror.local/user-{i}:1" for i in range(0, N_USER, 4)})
    (home / "registry-mirror.yaml").write_text(yaml.safe_dump(mirror))

    solver._DEFAULTS_FILE = SCRATCH / "defaults.yaml"
    solver._REGISTRY_FILE = home / "solvers-registry.yaml"
    solver._MIRROR_FILE = home / "registry-mirror.yaml"

    # Every image is on the host and its contract reads cleanly: warm the cache.
    by_image = {}
    for alias, entry in solver._all_solvers().items():
        i = int(alias.split("-")[1]) + (0 if alias.startswith("builtin") else N_BUILTIN)
        by_image[entry["image"]] = contract(i)
    solver._image_available_locally = lambda image: True
    solver.extract_solver_manifest = lambda image: solver._normalize_manifest(by_image[image], image=image)
    assert len(solver._all_enriched()) == N_BUILTIN + N_USER


def plain_schemas(records: dict) -> dict:
    schemas = {}
    for rec in records.values():
        for domain in rec.get("domains") or []:
            schema = schemas.setdefault(domain, {"kpis": {}, "history_prefix": "domain=" + domain,
                                                 "source_prefix": "simulated"})
            for key, decl in rec["kpi_spec"]["kpis"].items():
                if isinstance(decl, dict) and key not in schema["kpis"]:
                    schema["kpis"][key] = {"usd_attr": "torvel:current:" + key,
                                           "unit": str(decl.get("unit", "")),
                                           "direction": decl.get("direction", "neutral")}
    if "dynamics" in schemas:
        schemas["dynamics"]["extra_metadata"] = ["manoeuvre"]
    return schemas


def read_meta() -> dict:
    """The domain metadata read anew, as every domain query does."""
    text = Path(solver._DEFAULTS_FILE).read_text(encoding="utf-8")
    return yaml.load(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader)).get("domains") or {}


def plain_domains(records: dict) -> list:
    out = []
    for domain, meta in read_meta().items():
        solvers, kpis = [], {}
        for alias, rec in records.items():
            if domain in (rec.get("domains") or []):
                copy = dict(rec)
                copy["domain_alias"] = copy["_key"] = alias
                solvers.append(copy)
                for key in rec["kpi_spec"]["kpis"]:
                    kpis.setdefault(key, None)
        out.append({"domain": domain, "kpis": list(kpis), "status": meta.get("status", "planned"),
                    "solvers": solvers, "default_solver": solvers[0]["domain_alias"] if solvers else None})
    return out


def per_call(fn, rounds: int = 300) -> float:
    fn()
    start = time.perf_counter()
    for _ in range(rounds):
        fn()
    return (time.perf_counter() - start) / rounds


def main() -> int:
    try:
        setup()
        records = solver._all_enriched()
        assert plain_schemas(records) == solver.get_domain_schemas()
        assert plain_domains(records) == solver.list_domains()
        meta_read = per_call(read_meta)
        for name, fn, floor_fn in (("get_domain_schemas", solver.get_domain_schemas, plain_schemas),
                                   ("list_domains", solver.list_domains, plain_domains)):
            floor = per_call(lambda: floor_fn(records))
            cost = per_call(fn)
            print(f"{name:18s}: {cost * 1e6:7.1f} us/query   plain dict walk: {floor * 1e6:7.1f} us   "
                  f"ratio {cost / floor:4.2f}x  ({N_BUILTIN + N_USER} solvers)")
        print(f"  (of which the domain metadata read at every list_domains call: {meta_read * 1e6:.1f} us)")
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
