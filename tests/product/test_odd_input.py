"""Caller objects that change the caller's own list or mapping while the
product model reads it. Each case runs in a child interpreter, so that a crash
fails the case instead of ending the test run."""

from __future__ import annotations

import os

import pytest

from support.fresh import run_snippet

PRELUDE = """
import sys
from pathlib import Path
import torvel_platform.core.solver as solver
from torvel_platform.core import product_stage as ps
from support.product_writer_support import install_registry, make_product, read_layer

install_registry(solver)
root = make_product(Path(sys.argv[1]))  # the test's own folder
"""

CASES = {
    # Hashing the first key empties the key list while it is being walked.
    "diff_products: a key that empties the attrs list": """
class Key(str):
    __eq__ = str.__eq__
    def __hash__(self):
        attrs.clear()
        return str.__hash__(self)

attrs = [Key("a")] + [f"attr_{i}" * 20 for i in range(2000)]
out = ps.diff_products(root, root, attrs)
assert len(out) == 2001 and out["a"] == (None, None, None), len(out)
""",
    # Turning the first KPI name into text empties the KPI mapping.
    "tag_baseline: a KPI name that empties the mapping": """
class Name:
    def __hash__(self):
        return 1
    def __str__(self):
        kpis.clear()
        return "k"

kpis = {Name(): 0.5}
kpis.update({f"x{i}": float(i) for i in range(50)})
assert ps.tag_baseline(root, "aero", kpis) is True
entry = read_layer(root, "prototype")["torvel:baseline:history"][-1]
assert entry.endswith("domain=aero: k=0.5000, x0=0.0000, " + ", ".join(f"x{i}={i}.0000" for i in range(1, 50))), entry
""",
    # The same for the design parameters of a design-intent save.
    "write_domain_results: a parameter name that empties product_params": """
class Name:
    def __hash__(self):
        return 1
    def __str__(self):
        params.clear()
        return "mass_kg"

params = {Name(): 1500.0, "width_m": 1.9}
ps.write_domain_results(root, "aero", {"cd": 0.3}, save_target="design_intent", product_params=params)
got = read_layer(root, "design_intent")
assert got["torvel:product:mass_kg"] == 1500.0 and got["torvel:product:width_m"] == 1.9, got
""",
}


TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("case", list(CASES))
def test_a_mapping_or_list_changed_while_it_is_read_is_no_crash(case, tmp_path):
    path = os.pathsep.join(filter(None, [TESTS_DIR, os.environ.get("PYTHONPATH")]))
    run_snippet(PRELUDE + CASES[case], env={"PYTHONPATH": path}, args=[str(tmp_path)])
