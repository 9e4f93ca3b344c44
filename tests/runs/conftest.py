"""Fixtures of the run-record tests: a product root file and the domain
schemas that the record writer asks the registry for."""

from __future__ import annotations

from pathlib import Path

import pytest

from support.usd_product import build_product

KPI_SCHEMAS = {
    "aero": {"kpis": {"cd": {"usd_attr": "torvel:current:cd", "unit": "", "direction": "minimize"},
                      "Range_km": {"usd_attr": "torvel:current:range_km", "unit": "km",
                                   "direction": "maximize"}}},
    "no-kpis": {"history_prefix": "x"},
}


@pytest.fixture
def product(tmp_path) -> Path:
    """The root file of products/car/car.usda (default prim /Vehicle, two sublayers)."""
    return build_product(tmp_path / "products", "car").root


@pytest.fixture
def schemas(monkeypatch):
    """Domain schemas of the registry for the record writer: KPI_SCHEMAS."""
    from torvel_platform.core import solver

    monkeypatch.setattr(solver, "get_domain_schema", KPI_SCHEMAS.get)
    return KPI_SCHEMAS
