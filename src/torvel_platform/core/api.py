"""The platform class and the product lookup (host side).

``Torvel`` is the object that the command line and the agent work with: the
product facade joined with the KPI gates. Products live in
``<products>/<name>/<name>.usda`` (or ``.usdc``).
"""

from __future__ import annotations

from pathlib import Path

from torvel_platform.core.kpi_gates import GatesMixin
from torvel_platform.core.product_facade import ProductFacade

ROOT_SUFFIXES = (".usda", ".usdc")


def _find_product_usd(name_or_path: str) -> Path:
    """The root USD file of a product given as a folder or as a name.

    A folder gives its ``<folder name>.usda`` (else ``.usdc``); a name gives
    the same in ``<products>/<name>``. Raises ``FileNotFoundError`` naming the
    product and the folder searched when there is no such file.
    """
    from torvel_platform.core.workspace import products_dir

    given = Path(name_or_path)
    folder = given if given.is_dir() else products_dir() / name_or_path
    folder = folder.resolve()
    for suffix in ROOT_SUFFIXES:
        candidate = folder / f"{folder.name}{suffix}"
        if candidate.is_file():
            return candidate
    raise FileNotFoundError(
        f"Product {name_or_path!r} not found: no {folder.name}.usda or {folder.name}.usdc in {folder}"
    )


class Torvel(ProductFacade, GatesMixin):
    """One product: the facade's loading, values, solver choice and dispatch,
    and the gates that judge run results against the product's targets."""
