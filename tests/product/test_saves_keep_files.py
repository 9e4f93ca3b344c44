"""A save that fails never empties or cuts a product file.

The writers run on a small tmpfs of their own: with a filler that leaves room
for the copy of the layer but not for the new file, USD's save fails part way
through; with no room at all, not even the copy can be made. Either way the
writer reports the failure and every file of the product is as it was.
"""

from __future__ import annotations

import os
import stat

import pytest
from pxr import Sdf

from torvel_platform.core import product_stage as ps
from support.product_writer_support import (  # noqa: F401  (fixtures)
    layer_file,
    make_product,
    read_layer,
    registry,
)
from support.small_disk import compact, pages_of, small_disk, snapshot  # noqa: F401

# Enough attributes that the indented file USD writes back is several pages
# larger than the compact one on disk.
PADDING = {f"pad_{i:04d}": float(i) for i in range(3000)}
LAYERS = ("design_intent", "prototype", "benchmark")  # not in canonical order


def _failed(outcome) -> bool:
    if isinstance(outcome, BaseException):
        return isinstance(outcome, (RuntimeError, OSError))
    return outcome is False or (isinstance(outcome, dict) and outcome.get("status") == "error")


def _succeeded(outcome) -> bool:
    return outcome is None or outcome is True or (isinstance(outcome, dict) and outcome.get("status") == "ok")


WRITERS = {
    "write_domain_results": ("prototype", lambda root: ps.write_domain_results(root, "aero", {"cd": 0.3})),
    "tag_baseline": ("prototype", lambda root: ps.tag_baseline(root, "aero", {"cd": 0.3})),
    "clean_history": ("prototype", lambda root: ps.clean_history(root, 90)),
    "clean_history_wipe": ("prototype", lambda root: ps.clean_history(root, 0)),
    "ensure_canonical_layer_order": ("root", lambda root: ps.ensure_canonical_layer_order(root)),
}


def _call(fn, root):
    try:
        return fn(root)
    except Exception as exc:  # noqa: BLE001 - the outcome is judged by the test
        return exc


@pytest.mark.parametrize("room", ["for the copy only", "for nothing"])
@pytest.mark.parametrize("writer", list(WRITERS))
def test_failed_save_on_a_full_disk_leaves_every_file_as_it_was(small_disk, registry, writer, room):
    target, call = WRITERS[writer]
    root = make_product(small_disk.path / "products", layers=LAYERS,
                        attrs={"root": PADDING, "prototype": dict(PADDING, resultsHistory=["e1", "e1", "e2"])})
    folder = root.parent
    for name in ("root",) + LAYERS:
        compact(layer_file(root, name))
    before = snapshot(folder)
    held = Sdf.Layer.FindOrOpen(str(layer_file(root, target)))

    small_disk.fill(leave=pages_of(layer_file(root, target)) if room == "for the copy only" else 0)
    outcome = _call(call, root)

    assert _failed(outcome), outcome
    after = snapshot(folder)
    after.pop(root.name + ".lock", None)
    assert after == before  # byte for byte, and no copy left anywhere
    assert not held.dirty

    # With room again, the same write goes through from the file as it is.
    small_disk.release()
    assert _succeeded(_call(call, root))
    assert snapshot(folder)[str(layer_file(root, target).relative_to(folder))] != before[
        str(layer_file(root, target).relative_to(folder))]
    assert not [n for n in os.listdir(layer_file(root, target).parent) if n.endswith(".prev")]


@pytest.mark.parametrize("mode", [0o644, 0o640])
@pytest.mark.parametrize("save_works", [True, False])
def test_layer_keeps_its_permission_bits(tmp_path, registry, monkeypatch, mode, save_works):
    root = make_product(tmp_path)
    proto = layer_file(root, "prototype")
    proto.chmod(mode)
    if not save_works:
        monkeypatch.setattr(Sdf.Layer, "Save", lambda self, *args: False)
        with pytest.raises(RuntimeError, match="Could not save layer"):
            ps.write_domain_results(root, "aero", {"cd": 0.3})
    else:
        ps.write_domain_results(root, "aero", {"cd": 0.3})
    assert stat.S_IMODE(proto.stat().st_mode) == mode
    assert sorted(os.listdir(proto.parent)) == ["benchmark.usda", "design_intent.usda", "prototype.usda"]


@pytest.mark.parametrize("save", [lambda self, *args: False, "raise"])
def test_failed_save_of_a_linked_layer_keeps_the_link(tmp_path, registry, monkeypatch, save):
    """A layer file reached through a symbolic link: the file it leads to is put
    back, and the link stays a link."""
    root = make_product(tmp_path)
    proto = layer_file(root, "prototype")
    shared = tmp_path / "shared"
    shared.mkdir()
    real = shared / "prototype.usda"
    proto.rename(real)
    proto.symlink_to(real)
    before = real.read_bytes()

    def raising(self, *args):
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(Sdf.Layer, "Save", raising if save == "raise" else save)
        with pytest.raises((RuntimeError, OSError)):
            ps.write_domain_results(root, "aero", {"cd": 0.3})
    assert proto.is_symlink() and proto.resolve() == real
    assert real.read_bytes() == before
    assert sorted(os.listdir(shared)) == ["prototype.usda"]

    ps.write_domain_results(root, "aero", {"cd": 0.3})
    assert proto.is_symlink() and read_layer(root, "prototype")["torvel:current:cd"] == 0.3
    assert sorted(os.listdir(shared)) == ["prototype.usda"]
