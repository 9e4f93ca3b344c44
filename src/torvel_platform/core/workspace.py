"""Workspace folders of the host.

The workspace root is ``TORVEL_ROOT`` when it is set and not empty, else the
current working folder; products live in ``<products>/<name>/<name>.usda``
under the products folder, found by the rule that also gives the gateway
settings record its default (``TORVEL_PRODUCTS_DIR``, else
``<workspace root>/products``).
"""

from __future__ import annotations

import os
from pathlib import Path


def workspace_root() -> Path:
    """The workspace root folder (not created)."""
    root = os.environ.get("TORVEL_ROOT")
    if root:
        return Path(root)
    return Path.cwd().resolve()


def products_dir() -> Path:
    """The folder that holds the product folders (not created)."""
    from torvel_platform.core.gateway_config import _resolve_products_dir

    return _resolve_products_dir()
