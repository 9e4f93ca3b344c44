"""Demo: the configuration a workstation run starts from.

Runs against a scratch home folder so nothing of the user's is touched.
"""

import os
import tempfile
from pathlib import Path

scratch = Path(tempfile.mkdtemp(prefix="torvel-demo-"))
os.environ["TORVEL_HOME"] = str(scratch / "home")

from torvel_platform.core import paths  # noqa: E402
from torvel_platform.core.gateway_config import gateway_config  # noqa: E402


def main() -> None:
    print(f"Home folder:        {paths.TORVEL_HOME}")
    print(f"Version marker:     {paths.relative_path(paths._TORVEL_VERSION_FILE, scratch)}")
    print(f"First upgrade check (fresh marker): {paths.check_version_upgrade()}")
    paths._TORVEL_VERSION_FILE.write_text("0.0.0")
    print(f"After an older version was stored:  {paths.check_version_upgrade()}")
    print(f"And once more:                      {paths.check_version_upgrade()}")
    cfg = gateway_config()
    print("Gateway settings:")
    for name in type(cfg).model_fields:
        print(f"  {name:<36} {getattr(cfg, name)}")
    print(f"  {'gateway_log':<36} {cfg.gateway_log}")
    print(f"  {'dispatch_log':<36} {cfg.dispatch_log}")


if __name__ == "__main__":
    main()
