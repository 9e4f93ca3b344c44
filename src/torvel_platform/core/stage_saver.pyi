"""The interactive save of run results into the product, with targets derived from the run."""

from typing import Any, Protocol, type_check_only

from rich.console import Console

from torvel_platform.ui import STYLE_HEADER as STYLE_HEADER

@type_check_only
class _SavedProduct(Protocol):
    # ProductFacade, or any object with these two attributes.
    @property
    def usd_path(self) -> Any: ...
    @property
    def specs(self) -> dict[str, Any]: ...

_console: Console

def prompt_save_usd(
    product: _SavedProduct,
    *,
    results: dict[str, dict[str, Any]] | None = None,
    all_gates_passed: bool = False,
    save_target: str = "prototype",
    force_targets: bool = False,
    gates_payload: dict[str, Any] | None = None,
) -> bool: ...
def _populate_design_intent_from_results(
    product: _SavedProduct, results_by_domain: dict[str, dict[str, Any]], *, force: bool = False
) -> None: ...
