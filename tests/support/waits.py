"""Waiting for a condition that another process brings about."""

from __future__ import annotations

import time
from typing import Callable


def eventually(test: Callable[[], object], timeout: float = 10.0, interval: float = 0.05) -> bool:
    """Whether ``test()`` came true within ``timeout`` seconds, asked every
    ``interval``."""
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True
