"""Small builders of solver registry documents for the tests, and the solver
module pointed at a test's own registry files."""

from __future__ import annotations

import yaml


def dump(doc) -> str:
    """YAML text with the document's key order kept."""
    return yaml.safe_dump(doc, sort_keys=False, allow_unicode=True)


def contract(name="Solver", domains=("aero",), kpis=None, **extra) -> dict:
    """A small valid solver.yaml document: one product per domain."""
    doc = {"name": name, "version": "1.0"}
    doc["kpis"] = kpis if kpis is not None else {"cd": {"unit": "-", "direction": "minimize"}}
    doc["products"] = {f"prod_{d}": {"domain": d, "inputs": {"speed": {"type": "float"}}} for d in domains}
    doc.update(extra)
    return doc


def use_registry(set_attr, *, user=None, mirror=None, defaults=None) -> None:
    """Point the solver module at the registry files given (user registry,
    mirror map, built-in defaults) and empty its caches, so the next lookup
    reads them. ``set_attr`` is ``monkeypatch.setattr`` (undone after the
    test) or the plain ``setattr``."""
    import torvel_platform.core.solver as solver

    for name, path in (("_REGISTRY_FILE", user), ("_MIRROR_FILE", mirror), ("_DEFAULTS_FILE", defaults)):
        if path is not None:
            set_attr(solver, name, path)
    set_attr(solver, "_registry_cache", None)
    set_attr(solver, "_registry_mtime", (0.0, 0.0))
    set_attr(solver, "_IN_MEMORY_CACHE", {})
    set_attr(solver, "_kpi_domains_cache", None)
