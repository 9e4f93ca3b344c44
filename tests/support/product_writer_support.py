"""Product folders and registry tables for the result-writer, history and diff tests.

``make_product`` writes a real product folder with pxr: a root file
``<root>/<name>/<name>.usda`` whose default prim is ``/Car``, and one file per
named sublayer under ``layers/``. Every layer (the root included, unless told
otherwise) carries a prim spec for ``/Car`` with the attributes given for it.

``read_layer`` reads a layer file from disk into a fresh anonymous layer, so a
test sees what was saved and not what this process holds in memory.

``REGISTRY`` is a small solver-registry table; ``install_registry`` puts its
look-ups on ``torvel_platform.core.solver`` (in this process or a child).
"""

from __future__ import annotations

from pathlib import Path

from pxr import Sdf

PRIM = "/Car"

_TYPES = {bool: "Bool", int: "Int", float: "Double", str: "String"}


def _value_type(value):
    if isinstance(value, tuple):  # (type name, value)
        return getattr(Sdf.ValueTypeNames, value[0]), value[1]
    if isinstance(value, list):
        return Sdf.ValueTypeNames.StringArray, value
    return getattr(Sdf.ValueTypeNames, _TYPES[type(value)]), value


def _fill(layer: Sdf.Layer, attrs: dict | None, with_prim: bool = True) -> None:
    if with_prim:
        spec = Sdf.CreatePrimInLayer(layer, PRIM)
        spec.specifier = Sdf.SpecifierDef
        spec.typeName = "Xform"
        for name, raw in (attrs or {}).items():
            typ, value = _value_type(raw)
            attr = Sdf.AttributeSpec(spec, name, typ)
            attr.default = value


def make_product(
    root: Path,
    name: str = "car1",
    layers: tuple[str, ...] = ("prototype", "benchmark", "design_intent"),
    attrs: dict[str, dict] | None = None,
    root_prim: bool = True,
    default_prim: bool = True,
    competitors: dict[str, dict] | None = None,
) -> Path:
    """A product folder; ``attrs`` maps a layer name (or "root") to attributes."""
    attrs = attrs or {}
    folder = Path(root) / name
    (folder / "layers").mkdir(parents=True, exist_ok=True)
    sub_paths = []
    for layer_name in layers:
        rel = f"layers/{layer_name}.usda"
        layer = Sdf.Layer.CreateAnonymous(".usda")
        _fill(layer, attrs.get(layer_name))
        layer.Export(str(folder / rel))
        sub_paths.append(rel)
    root_layer = Sdf.Layer.CreateAnonymous(".usda")
    _fill(root_layer, attrs.get("root"), with_prim=root_prim or bool(competitors))
    for comp, comp_attrs in (competitors or {}).items():
        spec = Sdf.CreatePrimInLayer(root_layer, f"{PRIM}/Competitors/{comp}")
        spec.specifier = Sdf.SpecifierDef
        Sdf.CreatePrimInLayer(root_layer, f"{PRIM}/Competitors").specifier = Sdf.SpecifierDef
        for attr_name, raw in comp_attrs.items():
            typ, value = _value_type(raw)
            Sdf.AttributeSpec(spec, attr_name, typ).default = value
    if default_prim:
        root_layer.defaultPrim = PRIM.lstrip("/")
    root_layer.subLayerPaths = sub_paths
    path = folder / f"{name}.usda"
    root_layer.Export(str(path))
    return path


def layer_file(usda_path: Path, layer_name: str) -> Path:
    if layer_name == "root":
        return Path(usda_path)
    return Path(usda_path).parent / "layers" / f"{layer_name}.usda"


def read_layer(usda_path: Path, layer_name: str) -> dict:
    """Attribute defaults of /Car in one layer file, as saved on disk."""
    layer = Sdf.Layer.OpenAsAnonymous(str(layer_file(usda_path, layer_name)))
    spec = layer.GetPrimAtPath(PRIM)
    if not spec:
        return {}
    out = {}
    for attr in spec.attributes:
        value = attr.default
        if hasattr(value, "__len__") and not isinstance(value, str):
            value = list(value)
        out[attr.name] = value
    return out


def attr_type(usda_path: Path, layer_name: str, attr_name: str) -> str:
    layer = Sdf.Layer.OpenAsAnonymous(str(layer_file(usda_path, layer_name)))
    return str(layer.GetPrimAtPath(PRIM).attributes[attr_name].typeName)


# ---------------------------------------------------------------- registry tables

REGISTRY = {
    "schemas": {
        "aero": {
            "kpis": {
                "cd": {"usd_attr": "torvel:current:cd", "unit": "", "direction": "minimize"},
                "cl": {"usd_attr": "torvel:current:cl", "unit": "", "direction": "neutral"},
                "downforce": {"usd_attr": "torvel:current:downforce_n", "unit": "N",
                              "direction": "maximize"},
            },
            "history_prefix": "domain=aero",
            "source_prefix": "simulated",
            "extra_metadata": [],
        },
        "dynamics": {
            "kpis": {"lap_s": {"direction": "minimize", "usd_attr": "torvel:current:lap_s"}},
            "history_prefix": "type=dynamics",
            "source_prefix": "simulated",
            "extra_metadata": ["manoeuvre"],
        },
    },
    "solvers": {
        "lbm-aero": {"image": "img/lbm:1", "kpi_spec": {"kpis": {"cd": {}, "cl": {}, "yaw_moment": {}}}},
        "bare": {"image": "img/bare:1"},
    },
}


def install_registry(solver_module, setter=setattr, table=REGISTRY) -> None:
    """Put small registry look-ups on the solver module (``setter`` may be a
    monkeypatch's ``setattr`` with ``raising=False``)."""
    schemas, solvers = table["schemas"], table["solvers"]

    def get_domain_schema(domain):
        return schemas.get(domain)

    def get_domain_schemas():
        return dict(schemas)

    def get_solver_config(alias):
        return solvers.get(alias)

    setter(solver_module, "get_domain_schema", get_domain_schema)
    setter(solver_module, "get_domain_schemas", get_domain_schemas)
    setter(solver_module, "get_solver_config", get_solver_config)


# ---------------------------------------------------------------- fixtures

import pytest  # noqa: E402


@pytest.fixture
def registry(monkeypatch):
    """The registry table above on the solver module, for this test only."""
    import torvel_platform.core.solver as solver

    install_registry(solver, lambda mod, name, fn: monkeypatch.setattr(mod, name, fn, raising=False))
    return REGISTRY


@pytest.fixture
def failing_save(monkeypatch):
    """Every layer save reports failure without raising."""
    monkeypatch.setattr(Sdf.Layer, "Save", lambda self, *args: False)
