"""Canonical JSON (the hashing form of fingerprints) and SHA-256 helpers."""

from __future__ import annotations

import collections
import datetime as dt
import enum
import hashlib
import json
import random
import struct
from pathlib import Path, PurePosixPath

import pytest

from torvel_platform.core.provenance import (
    _canonical_json,
    _canonicalise,
    _emit,
    _sha256,
    _sha256_file,
    compute_run_fingerprint,
)

EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def dumps_sorted(value) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


@pytest.mark.parametrize(
    "value, text",
    [
        ({"b": 1.5, "a": [True, None, 30.0]}, '{"a":[true,null,30],"b":1.5}'),
        (30, "30"),
        (30.0, "30"),
        (1.5e-05, "0.000015"),
        (0.000015, "0.000015"),
        (0.1 + 0.2, "0.3"),
        (100.0, "100"),
        (1e20, "1" + "0" * 20),
        (2.5, "2.5"),
        (0.0, "0"),
        (-0.0, "0"),
        (1e-7, "0"),
        (-1e-7, "-0"),
        (0.0078125, "0.007812"),  # an exact tie goes to the even digit
        (0.0234375, "0.023438"),
        (1.0000001, "1"),
        (-2.0000004, "-2"),
        (float("nan"), "nan"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (-(2**70), str(-(2**70))),
        ((1, 2), "[1,2]"),
        ({}, "{}"),
        ([], "[]"),
        ("é", '"\\u00e9"'),
        ("€", '"\\u20ac"'),
        ("\U0001F600", '"\\ud83d\\ude00"'),
        ("\x7f", '"\\u007f"'),
        ("a/b", '"a/b"'),
        ("\t\n\r\b\f\x00\x1f", '"\\t\\n\\r\\b\\f\\u0000\\u001f"'),
        ('q"b\\', '"q\\"b\\\\"'),
        ({10: "x", 2: "y"}, '{"2":"y","10":"x"}'),
        ({2: "x", True: "y"}, '{"True":"y","2":"x"}'),
        ({0.1: 1}, '{"0.1":1}'),
        ({30.0: 1}, '{"30.0":1}'),
        ({None: 1}, '{"None":1}'),
        (PurePosixPath("/tmp/x.stl"), '"/tmp/x.stl"'),
        (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc), '"2024-01-02 03:04:05+00:00"'),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 60), '"2024-01-02 03:04:05.000060"'),
        (dt.date(2024, 1, 2), '"2024-01-02"'),
        (b"ab", '"b\'ab\'"'),
    ],
)
def test_canonical_text(value, text):
    assert _canonical_json(value) == text
    assert _emit(_canonicalise(value)) == text


def test_large_doubles_are_written_with_every_digit_and_no_exponent():
    assert _canonical_json(1e300) == str(int(1e300))
    assert len(_canonical_json(1e300)) == 301
    assert _canonical_json(-1.7976931348623157e308) == str(int(-1.7976931348623157e308))


def test_float_rule_matches_fixed_point_formatting_of_the_interpreter():
    def reference(x: float) -> str:
        if x == 0:
            return "0"
        text = f"{x:.6f}"
        return text.rstrip("0").rstrip(".") if "." in text else text

    rng = random.Random(5)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20000)]
    values += [rng.randint(-10**9, 10**9) / 10 ** rng.randint(0, 9) for _ in range(20000)]
    values += [n / 2**7 / 1000 for n in range(-3000, 3000)]  # exact ties at the sixth decimal
    assert [_canonical_json(x) for x in values] == [reference(x) for x in values]


def random_json_value(rng: random.Random, depth: int = 0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randint(-(2**80), 2**80)
    if kind == 2:
        return rng.randint(-1000, 1000)
    if kind in (3, 4):
        return random_text(rng, 12)
    if kind == 5:
        return [random_json_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {random_text(rng, 5): random_json_value(rng, depth + 1) for _ in range(rng.randrange(6))}


ALPHABET = [chr(c) for c in range(0, 0x250)] + ["\u20ac", "\ud800", "\U0001F600", "\uffff", "\u00e9"]


def random_text(rng: random.Random, longest: int) -> str:
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(longest)))


def test_agrees_with_the_interpreters_json_encoder_on_data_without_floats():
    rng = random.Random(11)
    for _ in range(400):
        value = random_json_value(rng)
        text = _canonical_json(value)
        assert text == dumps_sorted(value)
        assert text.isascii()
        assert json.loads(text) == value


def test_every_character_is_escaped_as_the_json_encoder_does():
    for start in range(0, 0x110000, 0x2000):
        text = "".join(chr(c) for c in range(start, min(start + 0x2000, 0x110000)))
        assert _canonical_json(text) == json.dumps(text)
        assert _canonical_json({text: text}) == json.dumps({text: text}, separators=(",", ":"))


def test_text_keys_are_ordered_by_code_point_across_storage_widths():
    keys = ["b", "B", "a", "é", "ab", "a\U0001F600", "a€", "", "Z", "\x7f", "a\x00"]
    value = {k: i for i, k in enumerate(keys)}
    assert _canonical_json(value) == dumps_sorted(value)


def test_equal_data_built_in_another_order_gives_the_same_text():
    a = {"z": {"y": [1, 2.50], "x": None}, "a": (3.0, "t")}
    b = collections.OrderedDict([("a", [3, "t"]), ("z", {"x": None, "y": (1, 2.5)})])
    assert _canonical_json(a) == _canonical_json(b) == '{"a":[3,"t"],"z":{"x":null,"y":[1,2.5]}}'


@pytest.mark.parametrize("value", [{"a": 1, 1: 2}, {None: 1, "a": 2}, {"outer": {"a": 1, 2: 3}}])
def test_keys_that_cannot_be_ordered_raise_the_interpreters_type_error(value):
    with pytest.raises(TypeError, match="not supported between instances"):
        _canonical_json(value)
    with pytest.raises(TypeError):
        _emit(value)


def test_a_single_entry_mapping_is_never_sorted():
    class Unordered:
        def __str__(self):
            return "u"

    assert _canonical_json({Unordered(): 1}) == '{"u":1}'


def test_subclasses_of_the_built_in_kinds():
    class Level(enum.IntEnum):
        HIGH = 3

    class Ratio(float):
        pass

    class Name(str):
        pass

    class Items(list):
        pass

    value = {Name("k"): [Level.HIGH, Ratio(0.25), Name("é"), Items([1, (2,)])]}
    assert _canonical_json(value) == '{"k":[3,0.25,"\\u00e9",[1,[2]]]}'


@pytest.mark.parametrize("text, number", [
    ('"]}', 1),
    ("\u00e9", -7),
    ("\u00e9\u20ac", 2 ** 64 + 1),
    ("", -(10 ** 30)),
    ("true", 0),
])
def test_an_integer_subclass_is_written_as_its_value(text, number):
    # Whatever a subclass says its text is, the integer's value is written.
    odd = type("Odd", (int,), {"__str__": lambda self: text, "__repr__": lambda self: text})
    value = {"n": odd(number), "l": [odd(number), True, False, "\u00e9"]}
    plain = {"n": number, "l": [number, True, False, "\u00e9"]}
    for write in (_canonical_json, _emit):
        out = write(value)
        assert out == dumps_sorted(plain)
        assert out.isascii() and json.loads(out) == plain
    assert compute_run_fingerprint(parameters=value) == compute_run_fingerprint(parameters=plain)


def test_canonicalise_normalises_into_new_containers():
    path = Path("/tmp/g.stl")
    key = 7
    value = {"b": (1, [2, path]), key: {"s": {3}}, "f": 1.5}
    result = _canonicalise(value)
    assert result == {"b": [1, [2, "/tmp/g.stl"]], 7: {"s": "{3}"}, "f": 1.5}
    assert type(result) is dict and type(result["b"]) is list
    assert result is not value and result[7] is not value[7]
    assert list(result) == ["b", 7, "f"]  # keys keep their type and order
    scalar = "text"
    assert _canonicalise(scalar) is scalar


@pytest.mark.parametrize("make", [
    lambda: (lambda x: (x.append(x), x)[1])([]),
    lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
    lambda: (lambda d: (d.__setitem__("l", [d]), d)[1])({"a": 1}),
])
@pytest.mark.parametrize("fn", [_canonical_json, _canonicalise, _emit])
def test_a_self_containing_value_raises_recursion_error(make, fn):
    with pytest.raises(RecursionError):
        fn(make())


def test_nesting_deeper_than_the_recursion_limit_raises_recursion_error():
    value: list = []
    for _ in range(200_000):
        value = [value]
    with pytest.raises(RecursionError):
        _canonical_json(value)


def test_a_value_that_changes_its_container_while_written_does_not_crash():
    class Clearing:
        def __init__(self, container):
            self.container = container

        def __str__(self):
            self.container.clear()
            return "gone"

    mapping: dict = {}
    mapping.update({"a": Clearing(mapping), "b": "x" * 50, "c": [1.5]})
    assert _canonical_json(mapping) == '{"a":"gone","b":"' + "x" * 50 + '","c":[1.5]}'
    items: list = []
    items.extend([Clearing(items), "x" * 50, Clearing(items)])
    # Both passes read a copy of the list, so the one-pass text is the two-pass one.
    assert _canonical_json(items) == '["gone","' + "x" * 50 + '","gone"]'
    items.extend([Clearing(items), "x" * 50, Clearing(items)])
    assert _canonicalise(items) == ["gone", "x" * 50, "gone"]  # normalises a copy


def test_sha256_of_bytes():
    assert _sha256(b"abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    assert _sha256(b"") == EMPTY_SHA256


@pytest.mark.parametrize("data", ["abc", None, bytearray(b"abc"), type("B", (bytes,), {})(b"abc"), 3])
def test_sha256_refuses_anything_but_bytes(data):
    with pytest.raises(TypeError):
        _sha256(data)


def test_sha256_file(tmp_path):
    body = tmp_path / "body.stl"
    body.write_bytes(b"solid body\x00\xff")
    empty = tmp_path / "empty.stl"
    empty.write_bytes(b"")
    assert _sha256_file(body) == hashlib.sha256(b"solid body\x00\xff").hexdigest()
    assert _sha256_file(empty) == EMPTY_SHA256
    assert _sha256_file(tmp_path / "missing.stl") is None
    assert _sha256_file(tmp_path) is None  # a directory
    with pytest.raises(AttributeError):
        _sha256_file(str(body))
