"""Fixtures of the run-record tests: a product root file and the services
that the record writer binds at call time."""

from __future__ import annotations

from pathlib import Path

import pytest
from pxr import Sdf, Usd, UsdGeom

KPI_SCHEMAS = {
    "aero": {"kpis": {"cd": {"usd_attr": "torvel:current:cd", "unit": "", "direction": "minimize"},
                      "Range_km": {"usd_attr": "torvel:current:range_km", "unit": "km",
                                   "direction": "maximize"}}},
    "no-kpis": {"history_prefix": "x"},
}


@pytest.fixture
def product(tmp_path) -> Path:
    """products/car/car.usda with the default prim /car."""
    root = tmp_path / "products" / "car" / "car.usda"
    root.parent.mkdir(parents=True)
    stage = Usd.Stage.CreateNew(str(root))
    prim = UsdGeom.Xform.Define(stage, "/car").GetPrim()
    prim.CreateAttribute("torvel:current:cd", Sdf.ValueTypeNames.Double).Set(0.29)
    stage.SetDefaultPrim(prim)
    stage.GetRootLayer().Save()
    return root


@pytest.fixture
def schemas(monkeypatch):
    """Domain schemas of the registry for the record writer: KPI_SCHEMAS."""
    from torvel_platform.core import solver

    monkeypatch.setattr(solver, "get_domain_schema", KPI_SCHEMAS.get, raising=False)
    return KPI_SCHEMAS


# TEMPORARY: until the product model's provenance writer is merged.
@pytest.fixture(autouse=True)
def _provenance_writer_standin(monkeypatch):
    from torvel_platform.core import product_stage

    if not hasattr(product_stage, "write_provenance_attrs"):
        def write_provenance_attrs(prim, kv, *, ns="torvel:provenance"):
            for key, value in kv.items():
                prim.CreateAttribute(f"{ns}:{key}", Sdf.ValueTypeNames.String).Set(str(value))

        monkeypatch.setattr(product_stage, "write_provenance_attrs", write_provenance_attrs,
                            raising=False)
