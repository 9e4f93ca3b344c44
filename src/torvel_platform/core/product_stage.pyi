"""Product model on USD stages: product spec, sublayer order, results, history and diffs."""

from datetime import datetime
from pathlib import Path
from typing import Any

from pxr import Sdf, Usd

from torvel_platform.core.run_ledger import local_iso as local_iso, local_zone_name as local_zone_name

_CANONICAL_SUBLAYER_ORDER: tuple[str, str, str, str, str]


# Product spec reader
def load_product(usda_path: str | Path) -> dict[str, Any]: ...
def product_name_from_path(usda_path: str | Path) -> str: ...
def _scan_prim_attributes(prim: Usd.Prim) -> dict[str, Any]: ...
def _design_intent_keys(usda_path: str | Path) -> set[str]: ...

# Canonical sublayer order
def ensure_canonical_layer_order(usda_path: str | Path) -> bool: ...

# Layer lookup and target sources
def _find_layer_by_name(stage: Usd.Stage, name: str) -> Sdf.Layer | None: ...
def target_src_current(record: str | None) -> str: ...
def _layer_derived_target_image(prim_spec: Sdf.PrimSpec, kpi_key: str) -> str | None: ...
def _layer_hand_set_target(prim_spec: Sdf.PrimSpec, kpi_key: str) -> bool: ...
def _layer_has_target(prim_spec: Sdf.PrimSpec, kpi_key: str) -> bool: ...

# Provenance attributes
def write_provenance_attrs(
    prim: Sdf.PrimSpec | Usd.Prim, kv: dict[str, str], *, ns: str = "torvel:provenance"
) -> None: ...

# History entries
def _build_history_entry(
    *,
    now: str,
    ts_dt: datetime,
    history_pfx: str,
    kpi_map: dict[str, Any],
    kpis: dict[str, Any],
    solver: str,
    extra_meta: dict[str, Any] | None,
    parameters: dict[str, dict[str, Any]] | None,
    provenance: dict[str, Any] | None,
) -> str: ...

# Domain result writer
def write_domain_results(
    usda_path: str | Path,
    domain: str,
    kpis: dict[str, float],
    solver: str = "",
    provenance: dict[str, str] | None = None,
    assumptions: dict[str, Any] | None = None,
    extra_meta: dict[str, Any] | None = None,
    save_target: str = "prototype",
    parameters: dict[str, Any] | None = None,
    only_missing_targets: bool = False,
    converged: bool = True,
    product_params: dict[str, Any] | None = None,
) -> None: ...

# Baselines
def tag_baseline(
    usda_path: str | Path, domain: str, kpis: dict[str, Any], *, timestamp: datetime | None = None
) -> bool: ...

# History reading and clean-up
def load_product_history(usda_path: str | Path) -> list[dict[str, Any]]: ...
def clean_history(usda_path: str | Path, keep_days: int = 90) -> dict[str, Any]: ...

# Product diffs
def diff_products(
    path_a: str | Path, path_b: str | Path, attrs: list[str] | None = None
) -> dict[str, tuple[Any, Any, Any]]: ...
def diff_against_benchmark(usda_path: str | Path, competitor_name: str) -> dict[str, tuple[Any, Any, Any]]: ...
