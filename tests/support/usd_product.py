"""The one builder of USD products for the tests.

A product is ``<products>/<name>/<name>.usda`` (or ``.usdc``) whose root layer
defines the default prim and lists sublayers. Every file is written with the
real ``pxr`` bindings and saved; no layer stays open in the process when the
builder returns, so the code under test reads what is on disk.

Typical use::

    from support.usd_product import build_product, typed

    product = build_product(
        tmp_path / "products", "car1",
        layers=("prototype", "design_intent"),          # strongest first, any order
        layer_attrs={
            "design_intent": {"torvel:product:length_m": 4.5, "torvel:target:cd": 0.28},
            "prototype": {"torvel:current:cd": 0.31,
                          "resultsHistory": ["2026-01-01T00:00:00+00:00|domain=aero"]},
        },
        root_attrs={"domain": "aero"},
        competitors={"rival": {"torvel:current:cd": 0.29}},
    )
    product.root            # Path of the root file
    product.layer("prototype")  # Path of that sublayer's file
    layer_values(product.layer("prototype"))  # {name: value} read fresh from disk

Layers (``layers``), strongest first, in the order given:

- a short name among ``design_intent``, ``prototype``, ``benchmark``,
  ``manufacturing``, ``twin`` becomes the entry ``layers/<name>.usda``;
  ``session`` becomes ``layers/session/edit.usda``;
- any other text is taken as the sublayer entry itself (``old/prototype.usda``,
  ``session/edit.usda``, an absolute path, ``layers/prototype.final.usda``);
  the file is created at that place (relative entries under the product folder).

Attribute values (``layer_attrs`` per layer key as given in ``layers``,
``root_attrs`` for the root layer, ``competitors`` per competitor name): a
Python value picks its USD type - bool -> Bool, int -> Int, float -> Double,
str -> String, list of str -> StringArray, list of float/int -> DoubleArray,
tuple of three numbers -> Double3; ``typed(value, "float")`` (any
``Sdf.ValueTypeNames`` name) forces a type, ``typed(..., custom=True)`` writes a
``custom`` declaration, ``typed(None, "double")`` declares an attribute
without a value. Attributes are authored on the default prim's spec (``def
Xform`` in the root layer, ``over`` in sublayers); USD itself lists a prim's
attributes by name, whatever order they were authored in.

Variants: ``default_prim=False`` (the prim exists but the root names no
default prim), ``root_format="usdc"`` (a crate root ``<name>.usdc``),
``layers_without_prim=("twin",)`` (that sublayer holds no spec of the
default prim), ``competitors_layer`` (which layer holds the
``Competitors/<name>`` children; the root layer by default).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from pxr import Gf, Sdf

KNOWN_LAYERS = ("design_intent", "prototype", "benchmark", "manufacturing", "twin")
SESSION_ENTRY = "layers/session/edit.usda"

# Typical content of each named layer, for tests that want a realistic product.
SAMPLE_LAYER_ATTRS: dict[str, dict[str, Any]] = {
    "design_intent": {
        "torvel:product:length_m": 4.5,
        "torvel:product:wheelbase_m": 2.9,
        "torvel:product:seats": 5,
        "torvel:product:body": "sedan",
        "torvel:target:cd": 0.28,
        "torvel:target:cd_tol": 0.01,
        "domain": "aero",
    },
    "prototype": {
        "torvel:current:cd": 0.31,
        "torvel:provenance:solver_image": "registry.example/lbm-aero:1.0",
        "simulationStatus": "COMPLETE",
    },
    "benchmark": {"torvel:current:range_km": 480.0},
    "manufacturing": {"torvel:product:mass_kg": 1620.0},
    "twin": {"torvel:current:odometer_km": 12000.0},
}


@dataclass(frozen=True)
class Typed:
    """A value with an explicit USD type name (``Sdf.ValueTypeNames`` attribute)."""

    value: Any
    type_name: str
    custom: bool = False


def typed(value: Any, type_name: str, *, custom: bool = False) -> Typed:
    return Typed(value, type_name, custom)


@dataclass
class Product:
    """What the builder made: the root file, the folder and each sublayer's file."""

    root: Path
    folder: Path
    prim_path: str
    entries: list[str]
    files: dict[str, Path] = field(default_factory=dict)

    @property
    def name(self) -> str:
        return self.folder.name

    def layer(self, key: str) -> Path:
        return self.files[key]


def entry_for(key: str) -> str:
    if key in KNOWN_LAYERS:
        return f"layers/{key}.usda"
    if key == "session":
        return SESSION_ENTRY
    return key


def value_type(value: Any):
    """The USD value type that an attribute of this Python value gets."""
    if isinstance(value, Typed):
        return getattr(Sdf.ValueTypeNames, value.type_name)
    if isinstance(value, bool):
        return Sdf.ValueTypeNames.Bool
    if isinstance(value, int):
        return Sdf.ValueTypeNames.Int
    if isinstance(value, float):
        return Sdf.ValueTypeNames.Double
    if isinstance(value, str):
        return Sdf.ValueTypeNames.String
    if isinstance(value, Gf.Vec3d) or (isinstance(value, tuple) and len(value) == 3):
        return Sdf.ValueTypeNames.Double3
    if isinstance(value, list):
        if all(isinstance(v, str) for v in value):
            return Sdf.ValueTypeNames.StringArray
        return Sdf.ValueTypeNames.DoubleArray
    raise TypeError(f"no USD type for {value!r}; use typed()")


def author(prim_spec, attrs: dict[str, Any] | None) -> None:
    """Author ``attrs`` as attribute specs on ``prim_spec`` (see the module doc)."""
    for name, value in (attrs or {}).items():
        spec = Sdf.AttributeSpec(prim_spec, name, value_type(value),
                                 Sdf.VariabilityVarying, isinstance(value, Typed) and value.custom)
        raw = value.value if isinstance(value, Typed) else value
        if raw is not None:
            spec.default = raw


def _new_layer(path: Path):
    """A new, empty layer file at ``path`` (its format from the suffix)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.unlink()
    layer = Sdf.Layer.CreateNew(str(path))
    if layer is None:
        raise RuntimeError(f"cannot create {path}")
    return layer


def build_product(
    products_dir: Path | str,
    name: str = "car1",
    *,
    layers: tuple[str, ...] | list[str] = ("prototype", "design_intent"),
    layer_attrs: dict[str, dict[str, Any]] | None = None,
    root_attrs: dict[str, Any] | None = None,
    competitors: dict[str, dict[str, Any]] | None = None,
    competitors_layer: str | None = None,
    prim_name: str = "Vehicle",
    default_prim: bool = True,
    root_format: str = "usda",
    layers_without_prim: tuple[str, ...] | list[str] = (),
) -> Product:
    """Write a product and return its paths.

    ``layer_attrs=None`` fills each named layer with ``SAMPLE_LAYER_ATTRS``;
    pass ``{}`` for empty layers. See the module docstring for the rest.
    """
    folder = Path(products_dir) / name
    folder.mkdir(parents=True, exist_ok=True)
    root_path = folder / f"{name}.{root_format}"
    prim_path = Sdf.Path(f"/{prim_name}")
    if layer_attrs is None:
        layer_attrs = {k: SAMPLE_LAYER_ATTRS.get(k, {}) for k in layers}

    product = Product(root=root_path, folder=folder, prim_path=str(prim_path),
                      entries=[entry_for(k) for k in layers])

    for key in layers:
        entry = entry_for(key)
        path = Path(entry) if Path(entry).is_absolute() else folder / entry
        layer = _new_layer(path)
        if key not in layers_without_prim:
            spec = Sdf.CreatePrimInLayer(layer, prim_path)
            spec.specifier = Sdf.SpecifierOver
            author(spec, layer_attrs.get(key))
        if competitors and competitors_layer == key:
            _add_competitors(layer, prim_path, competitors)
        if not layer.Save():
            raise RuntimeError(f"cannot save {path}")
        product.files[key] = path

    root = _new_layer(root_path)
    spec = Sdf.PrimSpec(root, prim_name, Sdf.SpecifierDef, "Xform")
    author(spec, root_attrs)
    if default_prim:
        root.defaultPrim = prim_name
    if competitors and competitors_layer is None:
        _add_competitors(root, prim_path, competitors)
    root.subLayerPaths[:] = product.entries
    if not root.Save():
        raise RuntimeError(f"cannot save {root_path}")
    return product


def _add_competitors(layer, prim_path, competitors):
    group = Sdf.CreatePrimInLayer(layer, prim_path.AppendChild("Competitors"))
    group.specifier = Sdf.SpecifierDef
    group.typeName = "Scope"
    for comp, attrs in competitors.items():
        spec = Sdf.CreatePrimInLayer(layer, prim_path.AppendChild("Competitors").AppendChild(comp))
        spec.specifier = Sdf.SpecifierDef
        spec.typeName = "Xform"
        author(spec, attrs)


def layer_values(path: Path | str, prim_path: str | None = None) -> dict[str, Any]:
    """Attribute defaults authored on one prim spec of a layer file, read fresh from
    disk (not through the process's layer registry). ``prim_path`` defaults to
    the layer's default prim, else the first root prim."""
    layer = Sdf.Layer.OpenAsAnonymous(str(path))
    if prim_path is None:
        if layer.defaultPrim:
            prim_path = "/" + layer.defaultPrim
        elif len(layer.rootPrims):
            prim_path = str(layer.rootPrims[0].path)
        else:
            return {}
    spec = layer.GetPrimAtPath(prim_path)
    if spec is None:
        return {}
    return {a.name: a.default for a in spec.attributes}


def sublayer_entries(root: Path | str) -> list[str]:
    """The root file's sublayer list as it is on disk."""
    layer = Sdf.Layer.OpenAsAnonymous(str(root))
    return list(layer.subLayerPaths)
