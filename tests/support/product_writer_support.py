"""Product folders and registry tables for the result-writer, history and diff tests.

``make_product`` writes a real product folder through the shared builder
(``support.usd_product``): a root file ``<root>/<name>/<name>.usda`` whose
default prim is ``/Car``, and one file per named sublayer under ``layers/``.
Every layer (the root included, unless told otherwise) carries a prim spec for
``/Car`` with the attributes given for it.

``read_layer`` reads a layer file from disk into a fresh anonymous layer, so a
test sees what was saved and not what this process holds in memory.

``REGISTRY`` is a small solver-registry table; ``install_registry`` puts its
look-ups on ``torvel_platform.core.solver`` (in this process or a child).
"""

from __future__ import annotations

from pathlib import Path

from pxr import Sdf

from support.usd_product import build_product, layer_values, typed

PRIM = "/Car"


def _values(attrs: dict | None) -> dict:
    """(type name, value) pairs become typed values of the product builder."""
    return {k: typed(v[1], v[0]) if isinstance(v, tuple) else v for k, v in (attrs or {}).items()}


def make_product(
    root: Path,
    name: str = "car1",
    layers: tuple[str, ...] = ("prototype", "benchmark", "design_intent"),
    attrs: dict[str, dict] | None = None,
    root_prim: bool = True,
    default_prim: bool = True,
    competitors: dict[str, dict] | None = None,
) -> Path:
    """A product folder built by the shared builder; returns its root file.
    ``attrs`` maps a layer name (or "root") to attributes; ``root_prim=False``
    leaves the root layer without a spec of the default prim."""
    attrs = attrs or {}
    product = build_product(
        root, name, layers=layers, prim_name=PRIM.lstrip("/"), default_prim=default_prim,
        layer_attrs={k: _values(attrs.get(k)) for k in layers},
        root_attrs=_values(attrs.get("root")),
        competitors={k: _values(v) for k, v in (competitors or {}).items()} or None,
    )
    if not root_prim:
        layer = Sdf.Layer.FindOrOpen(str(product.root))
        del layer.rootPrims[PRIM.lstrip("/")]
        assert layer.Save()
        del layer
    return product.root


def layer_file(usda_path: Path, layer_name: str) -> Path:
    if layer_name == "root":
        return Path(usda_path)
    return Path(usda_path).parent / "layers" / f"{layer_name}.usda"


def read_layer(usda_path: Path, layer_name: str) -> dict:
    """Attribute defaults of /Car in one layer file, as saved on disk (arrays as lists)."""
    values = layer_values(layer_file(usda_path, layer_name), PRIM)
    return {k: list(v) if hasattr(v, "__len__") and not isinstance(v, str) else v
            for k, v in values.items()}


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
        "lap-timer": {"image": "img/lap:1", "kpi_spec": {"kpis": ["lap_s"]}},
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
    """Call it (after building the product) to make every layer save report
    failure without raising."""
    return lambda: monkeypatch.setattr(Sdf.Layer, "Save", lambda self, *args: False)
