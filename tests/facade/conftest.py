"""Fixtures of the product facade tests.

Every test gets a scratch solver registry (empty built-in defaults, a user
registry, no mirror), empty registry caches, the fake ``docker`` first on PATH
and a products folder (``TORVEL_PRODUCTS_DIR``). Solvers are registered for
real (see ``facade_support``).
"""

from __future__ import annotations

from pathlib import Path

import pytest

import torvel_platform.core.solver as solver
from facade_support import Registry
from support.httpserver import LoopbackServer


@pytest.fixture
def products(tmp_path, monkeypatch) -> Path:
    folder = tmp_path / "products"
    folder.mkdir()
    monkeypatch.setenv("TORVEL_PRODUCTS_DIR", str(folder))
    return folder


@pytest.fixture(scope="package")
def contract_server():
    """One loopback server for the solver contracts of this package's tests
    (each test routes its own aliases); stopped when the package is done."""
    server = LoopbackServer()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def reg(tmp_path, monkeypatch, fake_bin, contract_server, products) -> Registry:
    monkeypatch.setattr(solver, "_REGISTRY_FILE", tmp_path / "registry-home" / "solvers-registry.yaml")
    monkeypatch.setattr(solver, "_MIRROR_FILE", tmp_path / "registry-home" / "registry-mirror.yaml")
    monkeypatch.setattr(solver, "_DEFAULTS_FILE", tmp_path / "solvers-defaults.yaml")
    monkeypatch.setattr(solver, "_registry_cache", None)
    monkeypatch.setattr(solver, "_registry_mtime", (0.0, 0.0))
    monkeypatch.setattr(solver, "_IN_MEMORY_CACHE", {})
    monkeypatch.setattr(solver, "_kpi_domains_cache", None)
    contract_server.routes.clear()
    return Registry(tmp_path, fake_bin, contract_server)
