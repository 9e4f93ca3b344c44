"""A registry of solver records held in a test, for the solver functions that
build on the registry's lookups (inputs, presets, products).

``solver_records`` rebinds the lookups on the solver module to a mapping from
alias to record that the test fills; ``record`` builds a normalised record.
"""

from __future__ import annotations

import pytest

from torvel_platform.core import solver


def record(name="solver", *, products=None, tests=None, scope=None, domain=None, **extra):
    """A solver record in the normalised shape: products map to declarations
    with ``inputs`` / ``domain`` / ``description``; ``domain`` defaults to the
    first product domain."""
    products = products or {}
    domains = []
    for decl in products.values():
        if decl.get("domain") and decl["domain"] not in domains:
            domains.append(decl["domain"])
    rec = {
        "name": name,
        "version": "1",
        "domain": domain if domain is not None else (domains[0] if domains else "unknown"),
        "kind": "physics",
        "description": f"{name} solver",
        "scope": scope if scope is not None else {"products": [], "sub_components": []},
        "products": products,
        "domains": domains,
        "tests": tests or {},
    }
    rec.update(extra)
    return rec


def product(inputs=None, domain="aero", description=""):
    return {"inputs": inputs or {}, "description": description, "domain": domain}


def spec(type="float", default=None, min=None, max=None):
    return {"type": type, "default": default, "min": min, "max": max, "description": ""}


def serve_records(monkeypatch, table: dict) -> dict:
    """Rebind the solver module's lookups (through ``monkeypatch``) to answer
    from ``table`` (alias -> record)."""

    def serving(domain):
        return [dict(rec, domain_alias=alias, _key=alias)
                for alias, rec in table.items() if rec and domain in rec.get("domains", [])]

    monkeypatch.setattr(solver, "get_solver_config", lambda alias: table.get(alias) or None, raising=False)
    monkeypatch.setattr(solver, "_all_solvers", lambda: table, raising=False)
    monkeypatch.setattr(solver, "_all_enriched", lambda: {a: r for a, r in table.items() if r}, raising=False)
    monkeypatch.setattr(solver, "default_solver_for",
                        lambda domain: (serving(domain) or [None])[0], raising=False)
    return table


@pytest.fixture
def solver_records(monkeypatch):
    """alias -> record; the solver module's lookups answer from it."""
    return serve_records(monkeypatch, {})
