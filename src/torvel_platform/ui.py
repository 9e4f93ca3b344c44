"""Terminal styles shared by the command line and the save flow (host side)."""

from __future__ import annotations

# Console style of section headers: the bar at the start of every save line.
STYLE_HEADER = "bold cyan"
