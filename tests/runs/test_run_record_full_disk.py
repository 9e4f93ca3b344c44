"""write_run_record on a full disk: an earlier record of the run is kept whole,
and a record that cannot be written leaves no file behind."""

from __future__ import annotations

import datetime as dt

import pytest

from support.small_disk import pages_of, small_disk, snapshot  # noqa: F401  (fixture)
from support.usd_product import build_product
from torvel_platform.core.run_ledger import write_run_record

WHEN = dt.datetime(2026, 4, 19, 5, 10, 10, 123456, tzinfo=dt.timezone.utc)
# Many more scalars than the first record holds: the new file needs pages
# that the disk does not have.
BIG_RESULT = {"status": "success", **{f"extra_{i:04d}": float(i) for i in range(3000)}}


@pytest.mark.parametrize("room", ["for the copy only", "for nothing"])
def test_rewrite_of_a_record_on_a_full_disk_keeps_the_old_one(small_disk, schemas, room):
    root = build_product(small_disk.path / "products", "car").root
    first = write_run_record(root, {"status": "success", "cd": 0.3}, "aero", "cfd", timestamp=WHEN)
    assert first["status"] == "written"
    record = root.parent / "runs" / "cfd" / "20260419T051010123456" / "result.usda"
    before = snapshot(root.parent)

    small_disk.fill(leave=pages_of(record) if room == "for the copy only" else 0)
    outcome = write_run_record(root, BIG_RESULT, "aero", "cfd", timestamp=WHEN)

    assert outcome["status"] == "skipped" and outcome["reason"] == f"cannot save layer {record}"
    assert snapshot(root.parent) == before

    small_disk.release()
    again = write_run_record(root, BIG_RESULT, "aero", "cfd", timestamp=WHEN)
    assert again["status"] == "written" and again["attributes_written"] == 3001


def test_new_record_on_a_full_disk_leaves_no_file(small_disk, schemas):
    root = build_product(small_disk.path / "products", "car").root
    before = snapshot(root.parent)
    small_disk.fill(leave=0)
    outcome = write_run_record(root, BIG_RESULT, "aero", "cfd", timestamp=WHEN)
    assert outcome["status"] == "skipped"
    assert snapshot(root.parent) == before
