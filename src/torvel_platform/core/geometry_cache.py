"""Geometry files of a product (host side).

A product keeps its geometry (meshes, STL files) in its ``geometry`` folder;
solvers receive them as path inputs of the case.
"""

from __future__ import annotations

from pathlib import Path

GEOMETRY_DIR_NAME = "geometry"


def resolve_product_geometry(product_dir) -> list[Path]:
    """The files of the product's geometry folder, sorted; writes nothing.

    An absent folder gives an empty list.
    """
    folder = Path(product_dir) / GEOMETRY_DIR_NAME
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.iterdir() if p.is_file())
