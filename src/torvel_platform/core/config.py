"""User configuration file of the home folder (host side).

The file is ``config.yaml`` in ``TORVEL_HOME``: one YAML mapping of settings.
"""

from __future__ import annotations

from typing import Any

CONFIG_FILE_NAME = "config.yaml"


def config_path():
    from torvel_platform.core.paths import TORVEL_HOME

    return TORVEL_HOME / CONFIG_FILE_NAME


def get_config_value(key: str, default: Any = None) -> Any:
    """The value of ``key`` in the user configuration, or ``default``.

    A missing, unreadable or malformed file gives the default.
    """
    import yaml

    try:
        with open(config_path(), encoding="utf-8") as fh:
            data = yaml.safe_load(fh)
    except (OSError, UnicodeDecodeError, yaml.YAMLError):
        return default
    if not isinstance(data, dict) or key not in data:
        return default
    return data[key]
