"""The case override filter: solver-owned keys taken out of the case."""

import copy

import pytest
import yaml

import torvel_platform.core.host_fit as host_fit
from support.fresh import run_memory_bounded


def warning(key):
    return f"stripped rejected param '{key}' from case.yaml (solver owns it)"


CASE = "mesh: fine\nnprocs: 8\nsteps: 100\n"


def test_rejected_key_from_the_registry(registry):
    registry.serve("owner", overrides={"reject": ["nprocs"]})
    registry.serve("free")
    registry.serve("thin", status=404)
    record = host_fit.get_solver_config("owner")
    saved = copy.deepcopy(record)
    text, warnings = host_fit.filter_overrides("owner", CASE)
    assert text == "mesh: fine\nsteps: 100\n"
    assert warnings == [warning("nprocs")]
    assert record == saved
    for alias in ("free", "thin", "unknown"):
        result = host_fit.filter_overrides(solver=alias, case_yaml=CASE)
        assert result == (CASE, []) and result[0] is CASE


@pytest.mark.parametrize("reject, case, text, removed", [
    (["steps", "mesh", "steps"], CASE, "nprocs: 8\n", ["mesh", "steps"]),
    (["nprocs"], "solver:\n  nprocs: 4\nmesh: x\n", None, []),
    (["nprocs"], "# the case\nmesh: fine   # fine mesh\nsteps: 100\n", None, []),
    (["nprocs"], "# the case\nmesh: fine   # fine mesh\nnprocs: 8\nsteps: 100\n",
     "mesh: fine\nsteps: 100\n", ["nprocs"]),
    (["nprocs"], "mesh: [unclosed\nnprocs: 4\n", None, []),
    (["nprocs"], "- nprocs\n- mesh\n", None, []),
    (["nprocs"], "nprocs\n", None, []),
    (["nprocs"], "", None, []),
    (["nprocs"], "? [a, b]\n: 1\nnprocs: 2\n", None, []),
    (["nprocs"], "!!python/object:os.system\nnprocs: 2\n", None, []),
    (["mesh", "nprocs", "steps"], CASE, "{}\n", ["mesh", "nprocs", "steps"]),
    ([], CASE, None, []),
    (["1"], "1: a\nb: 2\n", None, []),
    ([1], "1: a\nb: 2\n", "b: 2\n", ["1"]),
    (["nprocs"], "nprocs: 4\nbc: {inlet: 10, walls: [a, b]}\nname: 'x: y'\n",
     "bc:\n  inlet: 10\n  walls:\n  - a\n  - b\nname: 'x: y'\n", ["nprocs"]),
    ("nprocs", "n: 1\np: 2\nnprocs: 3\ns: 4\n", "n: 1\np: 2\ns: 4\n", ["nprocs"]),
    ("n", "n: 1\nnprocs: 3\n", "nprocs: 3\n", ["n"]),
    ({"nprocs": "why"}, CASE, "mesh: fine\nsteps: 100\n", ["nprocs"]),
    (["nprocs"], "base: &b {mesh: fine}\nnprocs: 4\nrun: *b\nmore: {<<: *b, steps: 3}\n",
     "base: &id001\n  mesh: fine\nrun: *id001\nmore:\n  mesh: fine\n  steps: 3\n", ["nprocs"]),
], ids=["two-in-case-order", "nested-only", "comments-kept", "comments-gone", "invalid-yaml", "list",
        "scalar", "empty", "unhashable-key", "unsafe-tag", "every-key", "empty-reject", "number-vs-text",
        "number-key", "block-style", "lone-text", "lone-letter", "mapping-reject", "aliases"])
def test_filter(records, reject, case, text, removed):
    records["s"] = {"overrides": {"reject": reject}}
    result = host_fit.filter_overrides("s", case)
    if text is None:
        assert result == (case, []) and result[0] is case
    else:
        assert result == (text, [warning(k) for k in removed])
        assert list(yaml.safe_load(text) or {}) == [k for k in yaml.safe_load(case) if str(k) not in removed]


@pytest.mark.parametrize("case", [
    CASE, "mesh: [unclosed\nnprocs: 4\n", "- nprocs\n", "nprocs\n", "", "--- 1\n--- 2\n",
    "!!python/object:os.system\nnprocs: 2\n", "? [a, b]\n: 1\n", "a: 2024-13-45\n", "[" * 2000 + "]" * 2000,
], ids=["mapping", "invalid-yaml", "list", "scalar", "empty", "two-documents", "unsafe-tag", "unhashable-key",
        "bad-date", "too-deep"])
@pytest.mark.parametrize("record", [{}, None, {"overrides": {}}, {"overrides": {"keep": ["nprocs"]}}, {"name": "x"}])
def test_records_without_rejects_leave_the_case(records, record, case):
    # The case is read whatever the record says, but only to refuse one
    # whose aliases expand too far: every other text comes back as it was.
    records["s"] = record
    result = host_fit.filter_overrides("s", case)
    assert result == (case, []) and result[0] is case


@pytest.mark.parametrize("record, error", [
    ({"overrides": ["nprocs"]}, AttributeError),
    ({"overrides": None}, AttributeError),
    ({"overrides": {"reject": None}}, TypeError),
    ({"overrides": {"reject": 5}}, TypeError),
])
def test_records_of_the_wrong_kind_raise(records, record, error):
    records["s"] = record
    with pytest.raises(error):
        host_fit.filter_overrides("s", CASE)


def test_filter_arguments(records):
    records["s"] = {"overrides": {"reject": ["nprocs"]}}
    with pytest.raises(TypeError, match="solver"):
        host_fit.filter_overrides(None, CASE)
    with pytest.raises(TypeError, match="case_yaml"):
        host_fit.filter_overrides("s", CASE.encode())

    class Text(str):
        pass
    with pytest.raises(TypeError, match="case_yaml"):
        host_fit.filter_overrides("s", Text(CASE))


# ---------------------------------------------------------------- aliases

REFUSED = "The case text is refused: its YAML aliases expand to more than 1,000,000 nodes"

# About 600 bytes: nine levels, each a list of ten aliases of the one before.
NESTED_ALIASES = "l0: &l0 [" + ", ".join(["x"] * 10) + "]\n" + "".join(
    f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]\n" for i in range(1, 9))

# About 11 KB: a scalar of 10,000 characters, then five levels of ten
# aliases: a gigabyte of text in a hundred thousand nodes.
LONG_SCALAR_ALIASES = "l0: &l0 " + "x" * 10_000 + "\n" + "".join(
    f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]\n" for i in range(1, 6))

# Set-up of a child interpreter: the filter with two solver records.
CHILD_SETUP = """
from torvel_platform.core import host_fit

records = {"owner": {"overrides": {"reject": ["nprocs"]}}, "free": {"overrides": {}}}
host_fit.get_solver_config = records.get
"""


@pytest.mark.parametrize("aliases", [NESTED_ALIASES, LONG_SCALAR_ALIASES], ids=["nested-lists", "long-scalar"])
@pytest.mark.parametrize("solver, extra", [
    ("owner", "nprocs: 4\n"), ("owner", ""), ("free", ""), ("unknown", ""),
], ids=["owned-key-in-case", "no-owned-key-in-case", "owns-nothing", "unknown-solver"])
def test_nested_aliases_are_refused_whatever_the_solver_owns(solver, extra, aliases):
    # The case goes on to the solver and into the run's fingerprint: it is
    # refused here, before either sees it.
    text = aliases + extra
    out = run_memory_bounded(CHILD_SETUP, f"host_fit.filter_overrides({solver!r}, {text!r})")
    assert out[0] == "ValueError: " + REFUSED
    assert int(out[1]) < 64 * 1024


@pytest.mark.parametrize("reject", [["nprocs"], []])
def test_a_recursive_anchor_is_refused(records, reject):
    records["s"] = {"overrides": {"reject": reject}}
    with pytest.raises(ValueError, match=REFUSED):
        host_fit.filter_overrides("s", "nprocs: 4\nloop: &a [1, *a]\n")


def test_errors_of_an_unreadable_case_surface_only_with_a_key_to_take_out(records, monkeypatch):
    # The case is read before the record is looked at; an error other than a
    # YAML error reaches the caller only when the text had to be read.
    class Broken(yaml.SafeLoader):
        def construct_document(self, node):
            raise RuntimeError("constructor broke")

    monkeypatch.setattr(yaml, "SafeLoader", Broken)
    records["owner"] = {"overrides": {"reject": ["nprocs"]}}
    records["free"] = {"overrides": {"reject": []}}
    assert host_fit.filter_overrides("free", CASE) == (CASE, [])
    assert host_fit.filter_overrides("unknown", CASE) == (CASE, [])
    with pytest.raises(RuntimeError, match="constructor broke"):
        host_fit.filter_overrides("owner", CASE)
