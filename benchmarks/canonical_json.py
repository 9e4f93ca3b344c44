"""Canonical JSON + SHA-256 against the interpreter's C JSON encoder + hashlib.

A 1 MB case of nested mappings and lists of floats, texts and integers; the
floor is json.dumps(sort_keys=True, separators=(",", ":")) + hashlib.sha256 on
the same data in the same run. Target: at most 1.0x the floor.
"""

from __future__ import annotations

import hashlib
import json
import random
import time

from torvel_platform.core.provenance import _canonical_json, _sha256

TARGET = 1.0
ROUNDS = 15


def make_case(size: int = 1_000_000) -> dict:
    rng = random.Random(8)
    words = ["inlet", "outlet", "wall", "mesh", "Ux", "p", "k", "omega", "nut", "wheel", "cd", "cl"]
    case: dict = {}
    i = 0
    while len(json.dumps(case, sort_keys=True, separators=(",", ":"))) < size:
        block = {}
        for j in range(40):
            key = f"{rng.choice(words)}_{i}_{j}"
            kind = j % 5
            if kind == 0:
                block[key] = [rng.uniform(-1e3, 1e3) for _ in range(8)]
            elif kind == 1:
                block[key] = {w: rng.randint(-10**6, 10**6) for w in rng.sample(words, 4)}
            elif kind == 2:
                block[key] = " ".join(rng.choice(words) for _ in range(6))
            elif kind == 3:
                block[key] = [{"x": rng.random(), "n": rng.randint(0, 999), "tag": rng.choice(words)}
                              for _ in range(3)]
            else:
                block[key] = rng.uniform(-1, 1) * 10 ** rng.randint(-6, 6)
        case[f"region_{i:05d}"] = block
        i += 1
    return case


def best_of(fn, data) -> float:
    best = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn(data)
        best = min(best, time.perf_counter() - t0)
    return best


def ours(data):
    return _sha256(_canonical_json(data).encode("utf-8"))


def floor(data):
    return hashlib.sha256(json.dumps(data, sort_keys=True, separators=(",", ":")).encode("utf-8")).hexdigest()


def main() -> int:
    data = make_case()
    size = len(_canonical_json(data))
    ours(data), floor(data)  # warm up
    t_ours = best_of(ours, data)
    t_floor = best_of(floor, data)
    ratio = t_ours / t_floor
    print(f"canonical JSON + sha256 on {size / 1e6:.2f} MB: {t_ours * 1e3:.2f} ms; "
          f"json.dumps(sort_keys) + hashlib: {t_floor * 1e3:.2f} ms; "
          f"ratio {ratio:.2f}x (target <= {TARGET:.1f}x) {'OK' if ratio <= TARGET else 'ABOVE TARGET'}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
