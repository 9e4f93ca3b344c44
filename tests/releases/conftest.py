"""Fixtures of the design-release tests.

``workspace`` is the workspace root of one test (``TORVEL_ROOT``) with a
``products`` folder in it; git never looks above the test's scratch folder.
``rich_product`` is the product of ``support.release_files.make_rich_product``.
"""

from __future__ import annotations

from pathlib import Path

import pytest

from support.release_files import make_rich_product, make_workspace


@pytest.fixture
def workspace(tmp_path, monkeypatch) -> Path:
    return make_workspace(tmp_path, monkeypatch)


@pytest.fixture
def products(workspace) -> Path:
    return workspace / "products"


@pytest.fixture
def rich_product(products):
    return make_rich_product(products)
