"""Small builders of solver registry documents for the tests."""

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
