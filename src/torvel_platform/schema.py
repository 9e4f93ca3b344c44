"""KPI lookups in solver run results (host side)."""

from __future__ import annotations

from typing import Any, Mapping


def _get_kpi(result: Mapping, key: str) -> Any:
    """The value of KPI ``key`` in ``result``: the exact key, else the first
    key that matches it case-insensitively; None when there is none."""
    if key in result:
        return result[key]
    wanted = str(key).casefold()
    for name, value in result.items():
        if isinstance(name, str) and name.casefold() == wanted:
            return value
    return None


def extract_kpis(result: Mapping, kpis: Mapping) -> dict[str, float]:
    """The declared KPIs found in ``result``, keyed as ``kpis`` spells them and
    in its order, each as a float; values that do not convert are left out."""
    found: dict[str, float] = {}
    for key in kpis:
        value = _get_kpi(result, key)
        if value is None or isinstance(value, bool):
            continue
        try:
            found[key] = float(value)
        except (TypeError, ValueError):
            continue
    return found
