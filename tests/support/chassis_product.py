"""Products for the trajectory-replay tests: a USD product from the shared
builder with a body STL and its ``.usdc`` mesh.

``make_vehicle(folder, ...)`` writes ``<folder>/products/<name>/<name>.usda``
(default prim ``/Vehicle``) with ``cadGeometry`` authored as the asset path
``stl`` (pass ``cad=...`` for any other value, ``cad=None`` for none), an
ASCII STL at the place that path names and, unless ``mesh=False``, the mesh
``.usdc`` beside it whose default prim is a ``Mesh`` (one triangle).

``files_of(folder)`` maps every file below a folder to its bytes, for tests
that a call left a product byte for byte as it was.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

from pxr import Sdf, Usd, UsdGeom, Vt

from support.usd_product import Product, build_product, typed

PRIM = "/Vehicle"

STL_TEXT = """solid body
  facet normal 0 0 1
    outer loop
      vertex 0 0 0
      vertex 1 0 0
      vertex 0 1 0
    endloop
  endfacet
endsolid body
"""


def write_stl(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(STL_TEXT)
    return path


def write_mesh(path: Path, prim_name: str = "body", default_prim: bool = True) -> Path:
    """A crate file holding one triangle ``Mesh`` (the default prim unless told otherwise)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    layer = Sdf.Layer.CreateNew(str(path))
    stage = Usd.Stage.Open(layer)
    mesh = UsdGeom.Mesh.Define(stage, "/" + prim_name)
    mesh.CreatePointsAttr(Vt.Vec3fArray([(0, 0, 0), (1, 0, 0), (0, 1, 0)]))
    mesh.CreateFaceVertexCountsAttr(Vt.IntArray([3]))
    mesh.CreateFaceVertexIndicesAttr(Vt.IntArray([0, 1, 2]))
    if default_prim:
        stage.SetDefaultPrim(mesh.GetPrim())
    if not layer.Save():
        raise RuntimeError(f"cannot save {path}")
    return path


def make_vehicle(
    folder: Path,
    name: str = "car1",
    *,
    stl: str = "body.stl",
    cad: Any = "<asset>",
    mesh: bool = True,
    root_attrs: dict[str, Any] | None = None,
    layers: tuple[str, ...] = ("prototype", "design_intent"),
    layer_attrs: dict[str, dict[str, Any]] | None = None,
    default_prim: bool = True,
) -> Product:
    attrs = dict(root_attrs or {})
    if cad == "<asset>":
        attrs["cadGeometry"] = typed(Sdf.AssetPath(stl), "Asset")
    elif cad is not None:
        attrs["cadGeometry"] = cad
    product = build_product(
        Path(folder) / "products", name, layers=layers,
        layer_attrs=layer_attrs if layer_attrs is not None else {},
        root_attrs=attrs, prim_name=PRIM[1:], default_prim=default_prim,
    )
    stl_path = Path(stl) if Path(stl).is_absolute() else product.folder / stl
    if stl.endswith((".stl", ".STL")) and not stl_path.exists():
        write_stl(stl_path)
        if mesh:
            write_mesh(stl_path.with_suffix(".usdc"))
    return product


def files_of(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes()
            for p in sorted(Path(folder).rglob("*")) if p.is_file() and not p.is_symlink()}
