"""The aerodynamics tools of the agent."""

from typing import Any

from torvel_platform.core.agent import AgentContext as AgentContext, _ToolEntry

# The table holds "run_simulation" (solver: str = "", steps: int = 0,
# test: str = ""; a step count of any other number kind is converted with
# int()), "assess_aerodynamic_targets" () and "get_range_competitiveness" (),
# each returning text; it is empty without solvers.
def register(ctx: AgentContext, aero_solvers: list[dict[str, Any]] | None = None) -> dict[str, _ToolEntry]: ...
