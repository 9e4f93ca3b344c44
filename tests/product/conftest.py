"""Fixtures of the product-model tests."""

from __future__ import annotations


import pytest


@pytest.fixture
def products(tmp_path):
    """The products folder of one test."""
    folder = tmp_path / "products"
    folder.mkdir()
    return folder


