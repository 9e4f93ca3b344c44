"""The agent context and the tool-using chat loop."""

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, TypedDict, type_check_only

from torvel_platform.core.api import Torvel
from torvel_platform.llm import LLMClient

@type_check_only
class _ToolEntry(TypedDict):
    fn: Callable[..., Any]
    schema: dict[str, Any]

@dataclass
class AgentContext:
    platform: Torvel
    vname: str
    vehicle: dict[str, Any]
    llm: LLMClient
    last_aero_result: dict[str, Any] = field(default_factory=dict)
    last_dyn_result: dict[str, Any] = field(default_factory=dict)
    @property
    def model(self) -> str | None: ...

def run_agent(
    ctx: AgentContext,
    name: str,
    system_prompt: str,
    user_message: str,
    tools_registry: dict[str, _ToolEntry],
    tool_names: list[str],
    max_turns: int = 10,
) -> str: ...
