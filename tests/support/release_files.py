"""Release files for the design-release tests.

``make_workspace`` sets up the workspace root of one test; ``make_rich_product`` builds a product with all five named sublayers and the
awkward cases a release must handle; ``write_release`` writes a release file
by hand, as another writer might; ``release_layer`` reads one fresh from disk.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

from pxr import Sdf, Usd

from support.usd_product import build_product, typed

PRIM = "/Vehicle"


def make_workspace(tmp_path: Path, monkeypatch) -> Path:
    """The workspace root of one test (``TORVEL_ROOT``) with a ``products``
    folder in it; git never looks above ``tmp_path``."""
    root = tmp_path / "ws"
    (root / "products").mkdir(parents=True)
    monkeypatch.setenv("TORVEL_ROOT", str(root))
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    return root


def edit_spec(path: Path, edit, prim_path: str = PRIM) -> None:
    """Edit the prim spec of one saved layer file and save it again."""
    layer = Sdf.Layer.FindOrOpen(str(path))
    edit(layer.GetPrimAtPath(prim_path))
    assert layer.Save()


def document(path: Path, name: str, doc: str) -> None:
    def edit(spec):
        spec.attributes[name].documentation = doc
    edit_spec(path, edit)


def time_samples_only(path: Path, name: str, samples: dict[float, float]) -> None:
    """A Double attribute with time samples and no default value."""
    def edit(spec):
        attr = Sdf.AttributeSpec(spec, name, Sdf.ValueTypeNames.Double)
        for time, value in samples.items():
            spec.layer.SetTimeSample(attr.path, time, value)
    edit_spec(path, edit)


def make_rich_product(products: Path, name: str = "car1"):
    """Five named sublayers (twin strongest), documented, valueless and
    time-sampled attributes, release metadata on the product, an input layer
    holding only a valueless attribute and a listed sublayer whose file is
    missing."""
    product = build_product(
        products, name,
        layers=("twin", "prototype", "design_intent", "manufacturing", "benchmark"),
        layer_attrs={
            "design_intent": {
                "torvel:product:length_m": 4.5,
                "torvel:product:seats": 5,
                "torvel:product:body": "sedan",
                "torvel:target:cd_max": 0.3,
                "torvel:product:trim": typed(None, "String"),
                "torvel:release:layers": ["from", "product"],
                "resultsHistory": ["2026-03-01T09:00:00+00:00|domain=aero|cd=0.305000"],
            },
            "prototype": {"torvel:current:cd": 0.31, "torvel:product:seats": 4},
            "manufacturing": {"torvel:product:tooling": typed(None, "Double")},
            "benchmark": {"torvel:current:range_km": 480.0},
            "twin": {"torvel:current:cd": 0.305, "torvel:current:odometer_km": 12000.0},
        },
        root_attrs={"torvel:release:notes": "product notes", "torvel:product:name": "Car One"},
    )
    document(product.layer("design_intent"), "torvel:product:length_m", "Overall length in metres")
    time_samples_only(product.layer("prototype"), "torvel:current:speed", {1.0: 10.0, 2.0: 20.0})
    product.layer("benchmark").unlink()
    return product


def release_layer(path: Path):
    """A release file read fresh from disk."""
    layer = Sdf.Layer.OpenAsAnonymous(str(path))
    assert layer is not None
    return layer


def _type_of(value: Any):
    if isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], str) and \
            hasattr(Sdf.ValueTypeNames, value[0]):
        return getattr(Sdf.ValueTypeNames, value[0]), value[1]
    if isinstance(value, bool):
        return Sdf.ValueTypeNames.Bool, value
    if isinstance(value, int):
        return Sdf.ValueTypeNames.Int, value
    if isinstance(value, float):
        return Sdf.ValueTypeNames.Double, value
    if isinstance(value, str):
        return Sdf.ValueTypeNames.String, value
    if isinstance(value, list):
        return Sdf.ValueTypeNames.StringArray, value
    raise TypeError(value)


def _author(prim, attrs: dict[str, Any] | None) -> None:
    for name, value in (attrs or {}).items():
        type_name, raw = _type_of(value)
        attr = prim.CreateAttribute(name, type_name)
        if raw is not None:
            attr.Set(raw)


def write_release(product_root: Path, file_name: str, *, meta: dict[str, Any] | None = None,
                  attrs: dict[str, Any] | None = None,
                  layers: dict[str, dict[str, Any]] | None = None,
                  default_prim: bool = True, prim_name: str = "Vehicle") -> Path:
    """A release file written by hand beside ``product_root``. ``meta`` keys are
    the names after ``torvel:release:``; a value ``("Double", 1.0)`` forces a
    type, ``(type, None)`` declares an attribute without a value."""
    folder = Path(product_root).parent / "releases"
    folder.mkdir(exist_ok=True)
    path = folder / file_name
    layer = Sdf.Layer.CreateAnonymous("release.usda")
    stage = Usd.Stage.Open(layer)
    prim = stage.DefinePrim(f"/{prim_name}", "Xform")
    if default_prim:
        stage.SetDefaultPrim(prim)
    _author(prim, {f"torvel:release:{k}": v for k, v in (meta or {}).items()})
    _author(prim, attrs)
    for name, values in (layers or {}).items():
        _author(stage.DefinePrim(f"/{prim_name}/layers/{name}", "Scope"), values)
    path.write_text(layer.ExportToString())
    return path
