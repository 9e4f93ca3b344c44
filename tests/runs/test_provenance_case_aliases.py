"""Case texts with YAML aliases through the run fingerprint and the
provenance record: a text whose aliases expand beyond a million nodes is
refused at once, without the memory its expansion would take; a text within
that bound hashes exactly as its expanded twin."""

from __future__ import annotations

import hashlib

import pytest
import yaml

from support.fresh import run_memory_bounded
from torvel_platform.core import provenance
from torvel_platform.core.provenance import _canonical_json, compute_run_fingerprint

REFUSED = "The case text is refused: its YAML aliases expand to more than 1,000,000 nodes"


def nested_aliases(levels: int = 9, width: int = 10) -> str:
    """About 600 bytes: each level a list of `width` aliases of the level
    before, so the last one stands for width ** levels scalars."""
    lines = [f"l0: &l0 [{', '.join(['x'] * width)}]"]
    lines += [f"l{i}: &l{i} [{', '.join([f'*l{i - 1}'] * width)}]" for i in range(1, levels)]
    return "\n".join(lines) + "\n"


def long_scalar_aliases(length: int = 10_000, levels: int = 5) -> str:
    """About 11 KB: a scalar of `length` characters, then `levels` levels of
    ten aliases of the level before, so the last one repeats the scalar
    10 ** levels times: a gigabyte of text in a hundred thousand nodes."""
    lines = [f"l0: &l0 {'x' * length}"]
    lines += [f"l{i}: &l{i} [{', '.join([f'*l{i - 1}'] * 10)}]" for i in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


def aliases_adding(nodes: int) -> str:
    """A text whose aliases add exactly `nodes` nodes: aliases of a list of
    999 scalars (1000 nodes each), then aliases of one scalar."""
    rows, ones = divmod(nodes, 1000)
    return ("base: &b [" + ", ".join(["0"] * 999) + "]\n"
            + "one: &o 1\n"
            + "rows: [" + ", ".join(["*b"] * rows) + "]\n"
            + "ones: [" + ", ".join(["*o"] * ones) + "]\n")


def fingerprint_of_case(case) -> str:
    payload = {"case": case, "geometry": "", "image": "", "mesh_cache": "none", "parameters": {},
               "solver_cert": "", "solver_version": ""}
    return hashlib.sha256(_canonical_json(payload).encode()).hexdigest()


# Set-up of a child interpreter: the three calls that read a case text. No
# container client is asked for a digest.
CHILD_SETUP = """
from torvel_platform.core import provenance

provenance.get_image_digest = lambda image: None
calls = {
    "fingerprint": lambda text: provenance.compute_run_fingerprint(case_yaml=text),
    "record": lambda text: provenance.build_provenance_record("solver:1", text),
    "attribution": lambda text: provenance.with_attribution(
        None, {"submitter": "u1"}, image="solver:1", case_yaml=text),
}
"""


@pytest.mark.parametrize("text, size", [(nested_aliases(), 700), (long_scalar_aliases(), 11 * 1024)],
                         ids=["nested-lists", "long-scalar"])
@pytest.mark.parametrize("call", ["fingerprint", "record", "attribution"])
def test_nested_aliases_are_refused_without_growing_memory(call, text, size):
    assert len(text) < size
    out = run_memory_bounded(CHILD_SETUP, f"calls[{call!r}]({text!r})")
    assert out[0] == "ValueError: " + REFUSED
    assert int(out[1]) < 64 * 1024


@pytest.mark.parametrize("text", [
    "a: &a [1, *a]\n",
    "a: &a {b: *a}\n",
    "- &x [*x]\n",
], ids=["list", "mapping", "top-level-list"])
def test_a_recursive_anchor_expands_without_end(text):
    with pytest.raises(ValueError, match=REFUSED):
        compute_run_fingerprint(case_yaml=text)


def test_the_bound_is_a_million_nodes_added_by_aliases():
    text = aliases_adding(1_000_000)
    assert compute_run_fingerprint(case_yaml=text) == fingerprint_of_case(yaml.safe_load(text))
    with pytest.raises(ValueError, match=REFUSED):
        compute_run_fingerprint(case_yaml=aliases_adding(1_000_001))


def scalar_aliases(length: int, count: int) -> str:
    """A scalar of `length` characters and a list of `count` aliases of it."""
    return f"s: &s {'x' * length}\nr: [" + ", ".join(["*s"] * count) + "]\n"


@pytest.mark.parametrize("text, refused", [
    (scalar_aliases(6399, 10_000), False),
    (scalar_aliases(6400, 10_000), True),
    ("big: " + "x" * 640_000 + "\n" + aliases_adding(1_000_000), False),
    ("b: &b [" + "x" * 6399 + "]\nr: [" + ", ".join(["*b"] * 9901) + "]\n", True),
], ids=["at-the-bound", "one-character-more", "long-scalar-not-aliased", "inside-an-aliased-list"])
def test_a_repeated_scalar_weighs_a_node_per_64_characters(text, refused):
    # Each repetition of a scalar adds 1 + len // 64 nodes toward the bound;
    # text written once counts nothing.
    if refused:
        with pytest.raises(ValueError, match=REFUSED):
            compute_run_fingerprint(case_yaml=text)
    else:
        assert compute_run_fingerprint(case_yaml=text) == fingerprint_of_case(yaml.safe_load(text))


ALIASED = """\
defaults: &d {mesh: fine, cells: 1.2e6}
inlet: &v 30.0
runs:
  - *d
  - {<<: *d, mesh: coarse}
speed: *v
"""
EXPANDED = """\
defaults: {mesh: fine, cells: 1.2e6}
inlet: 30.0
runs:
  - {mesh: fine, cells: 1.2e6}
  - {mesh: coarse, cells: 1.2e6}
speed: 30.0
"""


def test_a_case_with_a_few_aliases_hashes_as_its_expanded_twin(monkeypatch):
    monkeypatch.setattr(provenance, "get_image_digest", lambda image: None)
    fingerprint = compute_run_fingerprint(case_yaml=ALIASED)
    assert fingerprint == compute_run_fingerprint(case_yaml=EXPANDED)
    assert fingerprint == fingerprint_of_case(yaml.safe_load(EXPANDED))
    record = provenance.build_provenance_record("solver:1", ALIASED)
    assert record["case_yaml"] is ALIASED
    assert record["fingerprint"] == provenance.build_provenance_record("solver:1", EXPANDED)["fingerprint"]
    build = provenance.with_attribution(None, {"submitter": "u1"}, image="solver:1", case_yaml=ALIASED)
    assert build["fingerprint"] == record["fingerprint"] and build["attribution_submitter"] == "u1"


@pytest.mark.parametrize("text, case_json", [
    ("a: [", '{"raw_case_yaml":"a: ["}'),
    ("a: *missing\n", '{"raw_case_yaml":"a: *missing\\n"}'),
    ("--- 1\n--- 2\n", '{"raw_case_yaml":"--- 1\\n--- 2\\n"}'),
    ("!!python/object:os.system {}\n", '{"raw_case_yaml":"!!python/object:os.system {}\\n"}'),
    ("? [a, b]\n: 1\n", '{"raw_case_yaml":"? [a, b]\\n: 1\\n"}'),
])
def test_texts_that_do_not_load_are_still_hashed_as_raw_text(text, case_json):
    expected = hashlib.sha256(
        ('{"case":' + case_json + ',"geometry":"","image":"","mesh_cache":"none",'
         '"parameters":{},"solver_cert":"","solver_version":""}').encode()).hexdigest()
    assert compute_run_fingerprint(case_yaml=text) == expected
