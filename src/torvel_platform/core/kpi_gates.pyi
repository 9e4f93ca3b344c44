"""KPI gates: the GatesMixin that evaluates solver results against a product's targets."""

from typing import Any

from torvel_platform.core.solver import get_kpi_display_name as get_kpi_display_name
from torvel_platform.schema import _get_kpi as _get_kpi

class GatesMixin:
    """KPI-driven assessment: evaluate solver results against design intent."""

    _vehicle: dict[str, Any]
    # Placeholders annotated dict and str: the class joined with the mixin
    # (ProductFacade) supplies both; the mixin's own give None.
    @property
    def targets(self) -> dict[str, Any]: ...
    @property
    def name(self) -> str: ...
    def evaluate_gates(self, results: dict[str, dict[str, Any]] | None = None) -> dict[str, Any]: ...
    def run_gates(self, results: dict[str, dict[str, Any]] | None = None) -> dict[str, Any]: ...
    def assess(self, results: dict[str, dict[str, Any]] | None = None) -> dict[str, Any]: ...
    def _kpi_directions(self) -> dict[str, str | None]: ...

def _make_gate(
    kpi_key: str,
    domain: str,
    value: float | None,
    passed: bool | None,
    *,
    t_min: float | None = None,
    t_nom: float | None = None,
    t_max: float | None = None,
    status: str = "UNKNOWN",
    message: str | None = None,
) -> dict[str, Any]: ...
def _coverage_reason(g: dict[str, Any]) -> str: ...
def _evaluate_range(
    value: float, t_min: float | None, t_nom: float | None, t_max: float | None, direction: str
) -> tuple[bool, str]: ...
def _gate_message(g: dict[str, Any]) -> str: ...
