"""load_product against the plain pxr read of the same product.

A product with five sublayers and 2,000 attributes on its default prim. The
floor, measured in the same run, opens the same stage with pxr and reads every
attribute value of the default prim in a plain loop; load_product does that
and builds the flat product spec besides. Target: at most 1.3x the floor.
"""

from __future__ import annotations

import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from pxr import Usd  # noqa: E402

from support.usd_product import build_product  # noqa: E402
from torvel_platform.core.product_stage import load_product  # noqa: E402

ROUNDS = 60
TARGET = 1.3


def make_product(folder: Path):
    layers = ("twin", "manufacturing", "prototype", "benchmark", "design_intent")
    attrs = {name: {} for name in layers}
    for i in range(2000):
        layer = layers[i % len(layers)]
        group = ("current", "target", "product", "provenance")[i % 4]
        if group == "provenance":
            attrs[layer][f"torvel:provenance:item_{i}"] = f"value {i}"
        else:
            attrs[layer][f"torvel:{group}:kpi_{i}"] = float(i) / 7.0
    attrs["design_intent"]["torvel:target:kpi_1_tol"] = 0.01
    return build_product(folder, "bench", layers=layers, layer_attrs=attrs)


def floor(root: str) -> int:
    stage = Usd.Stage.Open(root)
    values = [a.Get() for a in stage.GetDefaultPrim().GetAttributes()]
    return len(values)


def timed(fn, arg) -> float:
    start = time.perf_counter()
    fn(arg)
    return time.perf_counter() - start


def measure(root: str):
    """Both measured in alternation, so load on the machine hits them alike."""
    floor_times, load_times = [], []
    for _ in range(ROUNDS):
        floor_times.append(timed(floor, root))
        load_times.append(timed(load_product, root))
    return floor_times, load_times


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        product = make_product(Path(tmp) / "products")
        root = str(product.root)
        spec = load_product(root)
        assert len(spec) > 2000, len(spec)
        floor(root)
        floor_times, load_times = measure(root)
    floor_best, floor_median = min(floor_times), statistics.median(floor_times)
    load_best, load_median = min(load_times), statistics.median(load_times)
    ratio = load_best / floor_best
    print(f"floor (pxr open + read every attribute): best {floor_best * 1e3:.2f} ms, median {floor_median * 1e3:.2f} ms")
    print(f"load_product:                            best {load_best * 1e3:.2f} ms, median {load_median * 1e3:.2f} ms")
    print(f"ratio of the best times {ratio:.2f}x (target <= {TARGET}x): {'ok' if ratio <= TARGET else 'ABOVE TARGET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
