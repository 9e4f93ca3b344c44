"""Mappings and sequences that answer items() or iteration oddly, through the
three public users of canonical JSON. Each case runs in a child interpreter:
a crash fails the case instead of ending the test run."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

from torvel_platform.core.provenance import _canonical_json, compute_run_fingerprint

SETUP = """
import collections

class Items(dict):
    # A mapping whose items() answers whatever it was given (or what the
    # callable given makes at each call).
    def __init__(self, answer, *args):
        super().__init__(*args)
        self.answer = answer
    def items(self):
        return self.answer() if callable(self.answer) else self.answer

class Keys(collections.OrderedDict):
    def items(self):
        return list(self.keys())

class Backwards(list):
    def __iter__(self):
        return reversed(list(list.__iter__(self)))

class BackTuple(tuple):
    def __iter__(self):
        return reversed(list(tuple.__iter__(self)))

class Clears:
    # Empties the mapping it belongs to when it is turned into text.
    def __init__(self, owner):
        self.owner = owner
    def __str__(self):
        self.owner.clear()
        return "cleared"

def clearing():
    m = Items(lambda: list(dict.items(m)), {"a": 0, "b": 0})
    m["a"] = Clears(m)
    return m

class Grows:
    # Adds an element to the list it belongs to when it is turned into text.
    def __init__(self, owner):
        self.owner = owner
    def __str__(self):
        self.owner.append(len(self.owner))
        return "grown"

def clearing_list():
    items = []
    items.extend([Clears(items), 1, [2]])
    return items

def growing_list():
    items = []
    items.extend([Grows(items), 1])
    return items
"""

CHILD = """
import json, sys
from torvel_platform.core import provenance as pv
pv.get_image_digest = lambda image: None  # no container client asked

def outcome(fn):
    try:
        return {"ok": fn()}
    except TypeError as exc:
        return {"type_error": str(exc)}

value = lambda: (%s)
print(json.dumps({
    "canonical": outcome(lambda: pv._canonical_json(value())),
    "two_pass": outcome(lambda: pv._emit(pv._canonicalise(value()))),
    "fingerprint": outcome(lambda: pv.compute_run_fingerprint(parameters={"p": value()})),
    "record": outcome(lambda: pv.build_provenance_record("img", "", parameters={"p": value()})["parameters"]),
}))
"""

REFUSED = [
    ("items gives numbers", "Items([1], {'a': 1})", "gave 1 (int)"),
    ("items gives a one-element tuple", "Items([('a',)], {'a': 1})", "gave ('a',) (tuple)"),
    ("items gives triples", "Items([('a', 1, 2)])", "gave ('a', 1, 2) (tuple)"),
    ("items gives a list of three", "Items([['a', 1, 2]])", "gave ['a', 1, 2] (list)"),
    ("items gives no iterable", "Items(5)", "gave 5 (int)"),
    ("items gives a generator of keys", "Items(lambda: (k for k in ['x', 'y']))", "gave 'x' (str)"),
    ("OrderedDict subclass answers its keys", "Keys(a=1, b=2)", "gave 'a' (str)"),
    ("two-letter keys are no pairs", "Keys(ab=1)", "gave 'ab' (str)"),
    ("deep inside a list", "[1, {'k': Items([None])}]", "gave None (NoneType)"),
]

ACCEPTED = [
    ("a list of two-element lists", "Items([['b', 2.50], ['a', [1, 2]]])", '{"a":[1,2],"b":2.5}'),
    ("a generator of pairs", "Items(lambda: ((k, i) for i, k in enumerate('ba')))", '{"a":1,"b":0}'),
    ("nested odd mappings", "[Items([['k', Items([['z', None]])]])]", '[{"k":{"z":null}}]'),
    ("a repeated key: the last one counts", "Items([('a', 1), ('a', 2)])", '{"a":2}'),
    ("a pair read through its own iteration", "Items([Backwards(['v', 'k'])])", '{"k":"v"}'),
    ("a list subclass that overrides its iteration", "Backwards([1, 2, 3])", "[3,2,1]"),
    ("a tuple subclass that overrides its iteration", "BackTuple((1, 2, 3))", "[3,2,1]"),
    ("a value that empties its mapping", "clearing()", '{"a":"cleared","b":0}'),
    ("a value that empties its list", "clearing_list()", '["cleared",1,[2]]'),
    ("a value that grows its list", "growing_list()", '["grown",1]'),
]

# Values that change themselves when they are read: the record reads the value
# twice (for the fingerprint, then for the snapshot), so its text differs.
CHANGE_THEMSELVES = ("clearing()", "clearing_list()", "growing_list()")


def run_child(expr: str) -> dict:
    code = textwrap.dedent(SETUP) + textwrap.dedent(CHILD % expr)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr}"
    return json.loads(proc.stdout)


@pytest.mark.parametrize("expr, held", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_odd_items_are_a_type_error(expr, held):
    got = run_child(expr)
    for entry, answer in got.items():
        assert "type_error" in answer, (entry, answer)
        assert held in answer["type_error"], (entry, answer)


@pytest.mark.parametrize("expr, text", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_odd_but_whole_values_give_the_canonical_text(expr, text):
    got = run_child(expr)
    plain = json.loads(text)
    assert got["canonical"] == {"ok": text}
    assert got["two_pass"] == {"ok": text}
    assert got["fingerprint"] == {"ok": compute_run_fingerprint(parameters={"p": plain})}
    if expr not in CHANGE_THEMSELVES:
        assert got["record"] == {"ok": _canonical_json({"p": plain})}
