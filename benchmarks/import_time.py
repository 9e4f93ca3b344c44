"""Import time of all 24 extension modules against the third-party floor.

Each measurement is one fresh interpreter that times its own imports with
perf_counter (interpreter start-up is left out on both sides). The full run
imports the 24 extension modules; the floor imports only the third-party
modules that the full import loads, read from sys.modules of one full run, in the order
they were loaded (names that are no importable module of their own, such as
those a compiled module registers for itself, are left out). Best of 5 on each side, measured in alternation. Target: the
full import at most 100 ms beyond the floor.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support.extension_modules import EXTENSION_MODULES  # noqa: E402

RUNS = 5
TARGET_MS = 100.0

_FULL = """
import json, sys, time
names = {names!r}
before = set(sys.modules)
start = time.perf_counter()
for name in names:
    __import__(name)
elapsed = time.perf_counter() - start
stdlib = set(sys.stdlib_module_names) | set(sys.builtin_module_names)
def importable(name):
    module = sys.modules[name]
    return getattr(module, "__spec__", None) is not None and getattr(module, "__name__", None) == name
third_party = [n for n in list(sys.modules)
               if n not in before and n.split(".")[0] not in stdlib
               and n.split(".")[0] != "torvel_platform" and importable(n)]
print(json.dumps({{"seconds": elapsed, "third_party": third_party}}))
"""

_FLOOR = """
import importlib, json, time
names = {names!r}
start = time.perf_counter()
for name in names:
    try:
        importlib.import_module(name)
    except Exception:
        pass  # a name that only exists as a side effect of its package
elapsed = time.perf_counter() - start
print(json.dumps({{"seconds": elapsed}}))
"""


def run(code: str, env: dict[str, str], cwd: str) -> dict:
    proc = subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise SystemExit(f"import failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="torvel-bench-") as scratch:
        env = dict(os.environ)
        env["TORVEL_HOME"] = str(Path(scratch) / "home")
        full_code = _FULL.format(names=list(EXTENSION_MODULES))
        third_party = run(full_code, env, scratch)["third_party"]
        floor_code = _FLOOR.format(names=third_party)
        full_times, floor_times = [], []
        for _ in range(RUNS):
            floor_times.append(run(floor_code, env, scratch)["seconds"])
            full_times.append(run(full_code, env, scratch)["seconds"])
    full_ms = min(full_times) * 1000
    floor_ms = min(floor_times) * 1000
    diff_ms = full_ms - floor_ms
    print(f"third-party modules in the floor: {len(third_party)}")
    print(f"floor (third-party imports only): {floor_ms:8.1f} ms  (best of {RUNS})")
    print(f"all 24 extension modules:         {full_ms:8.1f} ms  (best of {RUNS})")
    print(f"difference: {diff_ms:.1f} ms  ratio: {full_ms / floor_ms:.2f}x  "
          f"(target: at most {TARGET_MS:.0f} ms beyond the floor) "
          f"{'OK' if diff_ms <= TARGET_MS else 'OVER TARGET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
