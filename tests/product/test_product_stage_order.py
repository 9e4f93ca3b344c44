"""The canonical order of a product's sublayers."""

from __future__ import annotations

import fcntl
import logging
import subprocess
import sys
import textwrap
import threading

import pytest
from pxr import Sdf, Tf

from support.usd_product import build_product, layer_values, sublayer_entries
from torvel_platform.core import product_stage
from torvel_platform.core.product_stage import _CANONICAL_SUBLAYER_ORDER, ensure_canonical_layer_order

LOGGER = "torvel_platform.core.product_stage"


def test_canonical_order_constant():
    assert _CANONICAL_SUBLAYER_ORDER == ("twin", "manufacturing", "prototype", "benchmark", "design_intent")


@pytest.mark.parametrize(
    "entries, expected",
    [
        (["design_intent", "prototype"], ["layers/prototype.usda", "layers/design_intent.usda"]),
        (["design_intent", "session", "extra/notes.usda", "twin"],
         ["layers/twin.usda", "layers/session/edit.usda", "layers/design_intent.usda", "extra/notes.usda"]),
        (["design_intent", "benchmark", "prototype", "manufacturing", "twin"],
         ["layers/twin.usda", "layers/manufacturing.usda", "layers/prototype.usda", "layers/benchmark.usda",
          "layers/design_intent.usda"]),
        # Unknown and session layers keep their relative order.
        (["x/b.usda", "layers/session/z.usda", "x/a.usda", "layers/session/y.usda", "prototype"],
         ["layers/prototype.usda", "layers/session/z.usda", "layers/session/y.usda", "x/b.usda", "x/a.usda"]),
        # session/ without a leading folder is unknown; ./session/ is a session layer.
        (["session/edit.usda", "design_intent", "./session/live.usda"],
         ["./session/live.usda", "layers/design_intent.usda", "session/edit.usda"]),
        # Stems: cut at the first "."; upper and lower case differ.
        (["Prototype.usda", "design_intent", "layers/prototype.final.usda"],
         ["layers/prototype.final.usda", "layers/design_intent.usda", "Prototype.usda"]),
        # A named stem wins over a session folder.
        (["layers/session/design_intent.usda", "layers/session/a.usda"],
         ["layers/session/a.usda", "layers/session/design_intent.usda"]),
        # Two different files with one named stem: none is dropped; the first
        # takes the named slot, the others go with the unnamed layers.
        (["layers/design_intent.usda", "old/prototype.usda", "layers/session/prototype.usda", "prototype"],
         ["old/prototype.usda", "layers/session/prototype.usda", "layers/design_intent.usda",
          "layers/prototype.usda"]),
    ],
)
def test_reorders_into_canonical_order(products, caplog, entries, expected):
    product = build_product(products, layers=entries, layer_attrs={})
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert ensure_canonical_layer_order(product.root) is True
    assert sublayer_entries(product.root) == expected
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [r.getMessage() for r in records] == [f"Reordered sublayers of car1.usda: {expected!r}"]
    assert records[0].levelno == logging.INFO
    # Idempotent: the second call finds nothing to do.
    assert ensure_canonical_layer_order(str(product.root)) is False
    assert sublayer_entries(product.root) == expected


def _root_listing(products, entries):
    """A root written by hand: USD's own writer refuses a file listed twice."""
    root = products / "car1" / "car1.usda"
    root.parent.mkdir(parents=True)
    listed = ", ".join(f"@{e}@" for e in entries)
    root.write_text(f'#usda 1.0\n(\n    defaultPrim = "Vehicle"\n    subLayers = [{listed}]\n)\n\n'
                    'def Xform "Vehicle"\n{\n}\n', encoding="utf-8")
    return root


@pytest.mark.parametrize(
    "entries, expected",
    [
        (["layers/prototype.usda", "layers/design_intent.usda", "layers/prototype.usda"],
         ["layers/prototype.usda", "layers/design_intent.usda"]),
        (["x/a.usda", "layers/prototype.usda", "x/a.usda"], ["layers/prototype.usda", "x/a.usda"]),
        (["layers/session/e.usda", "layers/design_intent.usda", "layers/session/e.usda"],
         ["layers/session/e.usda", "layers/design_intent.usda"]),
        # Already in order but for the repeat: still rewritten.
        (["layers/prototype.usda", "x/a.usda", "x/a.usda"], ["layers/prototype.usda", "x/a.usda"]),
    ],
)
def test_a_path_listed_twice_is_written_once(products, entries, expected):
    root = _root_listing(products, entries)
    assert ensure_canonical_layer_order(root) is True
    assert sublayer_entries(root) == expected
    assert ensure_canonical_layer_order(root) is False


def test_reorder_keeps_root_content_and_absolute_paths(products, tmp_path):
    outside = tmp_path / "shared" / "twin.usda"
    product = build_product(products, layers=("design_intent", str(outside)), layer_attrs={},
                            root_attrs={"torvel:product:mass_kg": 1500.0})
    assert ensure_canonical_layer_order(product.root) is True
    assert sublayer_entries(product.root) == [str(outside), "layers/design_intent.usda"]
    assert layer_values(product.root) == {"torvel:product:mass_kg": 1500.0}


@pytest.mark.parametrize(
    "entries",
    [
        ("prototype", "design_intent"),
        ("twin", "session", "design_intent", "notes/a.usda"),
        ("x/b.usda", "x/a.usda"),
        ("design_intent",),
        # Another file with a taken stem already sits among the unnamed layers.
        ("old/prototype.usda", "design_intent", "prototype"),
    ],
)
def test_canonical_root_is_left_untouched(products, caplog, entries):
    product = build_product(products, layers=entries, layer_attrs={})
    before = product.root.read_bytes()
    mtime = product.root.stat().st_mtime_ns
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert ensure_canonical_layer_order(product.root) is False
    assert product.root.read_bytes() == before and product.root.stat().st_mtime_ns == mtime
    assert not caplog.records
    assert not product.root.with_name(product.root.name + ".lock").exists()


@pytest.mark.parametrize("case", ["missing", "folder", "no-sublayers"])
def test_nothing_to_order(products, case):
    if case == "missing":
        target = products / "none" / "none.usda"
    elif case == "folder":
        target = products / "dir.usda"
        target.mkdir()
    else:
        target = build_product(products, layers=(), layer_attrs={}).root
    assert ensure_canonical_layer_order(target) is False


def test_unparsable_root_raises(products):
    bad = products / "bad" / "bad.usda"
    bad.parent.mkdir()
    bad.write_text("#usda 1.0\n(\n  subLayers = [ @a.usda@ \n", encoding="utf-8")
    with pytest.raises(Tf.ErrorException):
        ensure_canonical_layer_order(bad)


def _raise_disk_full(self, force=False):
    raise OSError("disk full")


@pytest.mark.parametrize("save, error", [
    (lambda self, force=False: False, None),   # failure reported, not raised
    (_raise_disk_full, OSError),
])
def test_failed_save_is_not_reported_as_done(products, monkeypatch, caplog, save, error):
    product = build_product(products, layers=("design_intent", "prototype"), layer_attrs={})
    before = product.root.read_bytes()
    held = Sdf.Layer.FindOrOpen(str(product.root))
    monkeypatch.setattr(Sdf.Layer, "Save", save)
    caplog.set_level(logging.INFO, logger=LOGGER)
    if error is None:
        assert ensure_canonical_layer_order(product.root) is False
    else:
        with pytest.raises(error):
            ensure_canonical_layer_order(product.root)
    monkeypatch.undo()
    assert product.root.read_bytes() == before
    assert not caplog.records
    # The copy held in memory matches the file, with no unsaved order left
    # behind for a later save of the layer.
    assert not held.dirty
    assert list(held.subLayerPaths) == ["layers/design_intent.usda", "layers/prototype.usda"]


def test_reorder_rereads_the_file_before_writing(products):
    """Another process changed the root after this process opened it: the
    reorder writes the file as it is on disk now, never its stale copy."""
    product = build_product(products, layers=("design_intent", "prototype"), layer_attrs={})
    held = Sdf.Layer.FindOrOpen(str(product.root))
    assert list(held.subLayerPaths) == ["layers/design_intent.usda", "layers/prototype.usda"]
    subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        from pxr import Sdf
        layer = Sdf.Layer.FindOrOpen({str(product.root)!r})
        layer.subLayerPaths.append("layers/twin.usda")
        spec = layer.GetPrimAtPath("/Vehicle")
        attr = Sdf.AttributeSpec(spec, "torvel:product:mass_kg", Sdf.ValueTypeNames.Double)
        attr.default = 1500.0
        assert layer.Save()
    """)], check=True, timeout=60)
    assert ensure_canonical_layer_order(product.root) is True
    assert sublayer_entries(product.root) == ["layers/twin.usda", "layers/prototype.usda",
                                              "layers/design_intent.usda"]
    assert layer_values(product.root) == {"torvel:product:mass_kg": 1500.0}
    del held


def test_reorder_waits_for_the_product_lock(products):
    product = build_product(products, layers=("design_intent", "prototype"), layer_attrs={})
    lock_path = product.root.with_name(product.root.name + ".lock")
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import fcntl, sys
            fd = open({str(lock_path)!r}, "a+")
            fcntl.flock(fd, fcntl.LOCK_EX)
            print("locked", flush=True)
            sys.stdin.readline()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "locked"
        result = {}
        worker = threading.Thread(target=lambda: result.update(done=ensure_canonical_layer_order(product.root)))
        worker.start()
        worker.join(0.5)
        assert worker.is_alive(), "the reorder did not wait for the product lock"
        assert sublayer_entries(product.root) == ["layers/design_intent.usda", "layers/prototype.usda"]
        holder.stdin.write("\n")
        holder.stdin.flush()
        worker.join(30)
        assert result == {"done": True}
        assert sublayer_entries(product.root) == ["layers/prototype.usda", "layers/design_intent.usda"]
    finally:
        holder.kill()
        holder.wait()
    # The lock is free again afterwards.
    with open(lock_path, "a+") as fd:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_module_logger_name():
    assert product_stage.__name__ == LOGGER
