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

    A missing, unreadable or malformed file gives the default. A file that
    another account owns or could have written is not used, nor passed over:
    what it holds may be that account's choice, so the refusal, which names
    the file and its mend, is raised (``PermissionError``). A home folder
    that another account could change is not read either; it gives the
    default, and whatever uses the home refuses it with its own mend (the
    gateway's start, the registry).
    """
    import yaml

    from torvel_platform.core.paths import _read_home_file

    try:
        raw = _read_home_file(config_path(), refuse_folder=False)
    except OSError as exc:
        if exc.errno is None:  # the refusal of an unfit file, not an error of the system
            raise
        return default
    if raw is None:
        return default
    try:
        data = yaml.safe_load(raw.decode("utf-8"))
    except (UnicodeDecodeError, yaml.YAMLError):
        return default
    if not isinstance(data, dict) or key not in data:
        return default
    return data[key]
