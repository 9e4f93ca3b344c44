"""Run mypy's stubtest over the extension modules, reading the signatures of
pybind11 functions from their docstrings.

stubtest learns a runtime signature through ``inspect.signature``, which a
pybind11 function does not support: left alone, stubtest would check only that
each name exists. pybind11 writes the signature it was bound with as the first
line of the docstring (``name(a: object, /, b: object = None, *, c: object = 0)
-> object``), so this driver turns that line into an ``inspect.Signature`` and
stubtest then compares parameter names, kinds and defaults with the stub.
Where a module switched docstring signatures off, the signature is read from
the TypeError that pybind11 raises when it cannot bind an unknown keyword.

Usage: python stubtest_driver.py [stubtest options] MODULE...
"""

from __future__ import annotations

import ast
import inspect
import re
import sys
import types

import mypy.stubtest as stubtest

_SIGNATURE_LINE = re.compile(r"^(?P<name>[A-Za-z_][A-Za-z0-9_]*)\((?P<params>.*)\)(?: -> .*)?$")
_CLOSERS = {"(": ")", "[": "]", "{": "}"}


def _top_level(text: str):
    """The positions and characters of ``text`` that stand outside brackets
    and quotes."""
    depth: list[str] = []
    quote = ""
    i = 0
    while i < len(text):
        ch = text[i]
        if quote:
            if ch == "\\":
                i += 1
            elif ch == quote:
                quote = ""
        elif ch in "'\"":
            quote = ch
        elif ch in _CLOSERS:
            depth.append(_CLOSERS[ch])
        elif depth and ch == depth[-1]:
            depth.pop()
        else:
            yield i, ch
        i += 1


def _split_top_level(text: str) -> list[str]:
    """Split a parameter list at the commas outside brackets and quotes."""
    parts: list[str] = []
    start = 0
    for i, ch in _top_level(text):
        if ch == ",":
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        parts.append(tail)
    return parts


def _default_value(text: str) -> object:
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        return stubtest.UNREPRESENTABLE


def _split_default(part: str) -> tuple[str, str | None]:
    """``name: type = default`` -> (``name: type``, ``default``)."""
    for i, ch in _top_level(part):
        if ch == "=" and part[i - 1:i] == " " and part[i + 1:i + 2] == " ":
            return part[:i].strip(), part[i + 1:].strip()
    return part.strip(), None


def signature_from_docstring(func: object) -> inspect.Signature | None:
    """The signature pybind11 wrote on the first docstring line, or None."""
    doc = getattr(func, "__doc__", None)
    if not isinstance(doc, str):
        return None
    match = _SIGNATURE_LINE.match(doc.lstrip("\n").split("\n", 1)[0].strip())
    if match is None:
        return None
    params: list[inspect.Parameter] = []
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    for part in _split_top_level(match.group("params")):
        if part == "/":
            params = [p.replace(kind=inspect.Parameter.POSITIONAL_ONLY) for p in params]
            continue
        if part == "*":
            kind = inspect.Parameter.KEYWORD_ONLY
            continue
        head, default = _split_default(part)
        name = head.split(":", 1)[0].strip()
        if name.startswith("**"):
            params.append(inspect.Parameter(name[2:], inspect.Parameter.VAR_KEYWORD))
            continue
        if name.startswith("*"):
            params.append(inspect.Parameter(name[1:], inspect.Parameter.VAR_POSITIONAL))
            kind = inspect.Parameter.KEYWORD_ONLY
            continue
        if not name.isidentifier():
            return None
        value = inspect.Parameter.empty if default is None else _default_value(default)
        params.append(inspect.Parameter(name, kind, default=value))
    try:
        return inspect.Signature(params)
    except ValueError:
        return None


_PROBE_KEYWORD = "__stubcheck_probe__"
_SUPPORTED = re.compile(r"^\s*1\. (\(.*\)(?: -> .*)?)$", re.M)


def signature_from_refusal(func: object) -> inspect.Signature | None:
    """The signature of a pybind11 function whose module switched docstring
    signatures off. Called with nothing but an unknown keyword, pybind11 fails
    to bind the arguments before any of the function runs and lists the
    signature in its TypeError; only that text is read. (A function that takes
    ``**kwargs`` with every parameter defaulted would run: none does here.)"""
    try:
        func(**{_PROBE_KEYWORD: None})  # type: ignore[operator]
    except TypeError as exc:
        text = str(exc)
    except Exception:
        return None
    else:
        return None
    if "incompatible function arguments" not in text or "2. (" in text:
        return None  # not pybind11's refusal, or an overloaded function
    found = _SUPPORTED.search(text)
    if found is None:
        return None

    class _Line:
        __doc__ = "f" + found.group(1)

    return signature_from_docstring(_Line)


def _is_compiled(obj: object) -> bool:
    return isinstance(obj, types.BuiltinFunctionType) or type(obj).__name__ == "instancemethod"


_original = stubtest.safe_inspect_signature


def safe_inspect_signature(runtime):  # noqa: ANN001 - mirrors stubtest's own helper
    sig = _original(runtime)
    if sig is not None:
        return sig
    if isinstance(runtime, types.MethodType) and _is_compiled(runtime.__func__):
        # A compiled function bound as a class method: drop the class parameter.
        inner = signature_from_docstring(runtime.__func__) or signature_from_refusal(runtime.__func__)
        if inner is None or not inner.parameters:
            return None
        return inner.replace(parameters=list(inner.parameters.values())[1:])
    if _is_compiled(runtime):
        return signature_from_docstring(runtime) or signature_from_refusal(runtime)
    return None


stubtest.safe_inspect_signature = safe_inspect_signature


if __name__ == "__main__":
    sys.exit(stubtest.test_stubs(stubtest.parse_options(sys.argv[1:])))
