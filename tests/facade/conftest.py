"""Fixtures of the product facade tests.

Every test gets a scratch solver registry (empty built-in defaults, a user
registry, no mirror), empty registry caches, the fake ``docker`` first on PATH
and a products folder (``TORVEL_PRODUCTS_DIR``). Solvers are registered for
real (see ``facade_support``).
"""

from __future__ import annotations

from pathlib import Path

import pytest

from facade_support import Registry, scratch_registry
from support.httpserver import contract_server  # noqa: F401


@pytest.fixture
def reg(tmp_path, monkeypatch, contract_server) -> Registry:
    return scratch_registry(tmp_path, monkeypatch, contract_server)


@pytest.fixture
def products(reg, tmp_path) -> Path:
    return tmp_path / "products"


@pytest.fixture
def fake_bin(reg):
    return reg.fake_bin
