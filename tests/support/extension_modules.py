"""The 24 extension modules of the package and the extension modules each
one imports when it loads (its load-time imports and theirs)."""

from __future__ import annotations

_LOAD_TIME_IMPORTS: dict[str, tuple[str, ...]] = {
    "core.paths": (),
    "core.gateway_config": ("core.paths",),
    "core.container_tools": (),
    "core.solver": ("core.paths",),
    "core.product_stage": ("core.run_ledger",),
    "core.run_ledger": (),
    "core.provenance": ("core.run_ledger",),
    "core.solver_seal": ("core.paths",),
    "core.stage_saver": (),
    "core.host_fit": ("core.solver",),
    "core.gateway_control": ("core.gateway_config", "core.paths"),
    "mcp._serving": (),
    "core.product_facade": ("core.solver", "core.product_stage"),
    "core.kpi_gates": ("core.solver",),
    "core.range_estimate": (),
    "core.releases": (),
    "llm.ollama_client": (),
    "llm.openai_client": ("llm.ollama_client",),
    "llm.egress": (),
    "llm.detect": (),
    "core.agent": (),
    "agent_tools.aero": ("core.agent",),
    "core.certification": (),
    "viz.trajectory": (),
}

EXTENSION_MODULES: tuple[str, ...] = tuple(f"torvel_platform.{name}" for name in _LOAD_TIME_IMPORTS)


def load_time_closure(module: str) -> set[str]:
    """Every extension module that importing ``module`` (a full dotted name) loads
    besides itself."""
    seen: set[str] = set()
    todo = list(_LOAD_TIME_IMPORTS[module.removeprefix("torvel_platform.")])
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(_LOAD_TIME_IMPORTS[name])
    return {f"torvel_platform.{name}" for name in seen}
