"""Driving-range competitiveness of a product against its benchmarked competitors."""

from pathlib import Path
from typing import Any, SupportsFloat

from pxr import Usd

_GRAVITY: float
_DEFAULT_AIR_DENSITY: float
_DEFAULT_HIGHWAY_SPEED_MPS: float
_DEFAULT_DRIVETRAIN_EFFICIENCY: float
_DEFAULT_AUX_POWER_KW: float
_SEGMENT_CDA_MAJOR: float
_SEGMENT_CDA_AVERAGE: float

def range_competitiveness(vehicle: dict[str, Any], usd_path: str | Path, cd: SupportsFloat) -> dict[str, Any]: ...
def _read_double(prim: Usd.Prim, name: str, fallback: SupportsFloat) -> float: ...
def _segment_verdict(cda: SupportsFloat) -> str: ...
