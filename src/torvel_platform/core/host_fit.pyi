"""Host resource gate: hardware probes, physical cores, the advisory solver gate and the case filter."""

from dataclasses import dataclass
from pathlib import Path
from typing import Self

from torvel_platform.core.solver import get_solver_config as get_solver_config

_MEMINFO_PATH: str
_MARGINAL_THRESHOLD: float

# Physical core count
def physical_cores() -> int: ...
def _lscpu_text() -> str | None: ...
def _cores_from_lscpu() -> int | None: ...
def _threads_per_core() -> int: ...

# Hardware probe
def _probe_ram() -> int: ...
def _parse_meminfo(text: str) -> int | None: ...
def _ram_from_sysctl() -> int | None: ...
def _probe_vram() -> int | None: ...
def _probe_arch() -> str: ...
def _probe_disk(workspace: Path | str | None = None) -> int: ...
@dataclass
class HardwareProbe:
    ram_mb: int
    vram_mb: int | None
    cpu_cores: int
    arch: str
    disk_mb: int
    @classmethod
    def probe(cls, workspace: Path | str | None = None) -> Self: ...

# Solver resource gate
def _check_resource(
    resource_name: str, available: int | None, required: int | None, unit: str = "MB"
) -> tuple[str, str]: ...
def gate_solver_resources(
    solver: str, workspace: Path | str | None = None, hw: HardwareProbe | None = None
) -> GateResult: ...
@dataclass
class SolverRequirements:
    min_ram_mb: int | None = None
    min_vram_mb: int | None = None
    min_disk_mb: int | None = None
    arch: list[str] | None = None
    gpu_required: bool = False
    @classmethod
    def from_solver(cls, solver: str) -> Self | None: ...

@dataclass
class GateResult:
    solver: str
    passed: bool
    severity: str
    messages: list[str]

# Case override filter
def filter_overrides(solver: str, case_yaml: str) -> tuple[str, list[str]]: ...
