"""read_release and list_releases: records, the shapes of a missing or bare
release, listing order, and files that USD cannot open or that are not files."""

from __future__ import annotations

import json
import os
import socket
from pathlib import Path

import pytest
from pxr import Tf, Usd

from torvel_platform.core import releases
from support.fresh import run_snippet
from support.release_files import write_release
from support.usd_product import build_product

KEYS = ["version", "timestamp", "notes", "git_commit", "source", "validation_summary", "layers", "path"]


@pytest.fixture
def product(products):
    return build_product(products, "car1", layers=())


def test_frozen_release_reads_back(rich_product):
    frozen = releases.freeze_release(rich_product.root, "1.0", "notes")
    record = releases.read_release(rich_product.root, "1.0")
    assert list(record) == ["metadata", "attributes", "layer_attributes"]
    meta = record["metadata"]
    assert list(meta) == KEYS
    assert meta["path"] == frozen["path"] and meta["timestamp"] == frozen["timestamp"]
    assert meta["validation_summary"] == "aero 0/1 pass (cd FAIL)"
    assert meta["layers"] == ["design_intent", "prototype"] and type(meta["layers"]) is list
    assert len(record["attributes"]) == frozen["attributes_captured"]
    assert record["attributes"]["torvel:current:cd"] == 0.305
    assert list(record["attributes"]["resultsHistory"]) == [
        "2026-03-01T09:00:00+00:00|domain=aero|cd=0.305000"]
    assert not any(k.startswith("torvel:release:") for k in record["attributes"])
    assert list(record["layer_attributes"]) == ["design_intent", "prototype", "manufacturing"]
    assert record["layer_attributes"]["manufacturing"] == {}
    assert record["layer_attributes"]["prototype"] == {"torvel:current:cd": 0.31, "torvel:product:seats": 4}
    # Each call reads afresh and hands out new objects.
    again = releases.read_release(rich_product.root, "1.0")
    assert again == record and again["metadata"] is not record["metadata"]
    assert all(type(x) is dict for x in (record, meta, record["attributes"], record["layer_attributes"]))


def test_schema_fallbacks_are_not_read_as_values(product):
    # The release prim is an Xform and the scopes are Scopes: their schemas
    # give fallbacks (visibility, purpose) that the file does not hold.
    write_release(product.root, "1.usda", meta={"version": "1"}, attrs={"a": 1.0},
                  layers={"design_intent": {}})
    record = releases.read_release(product.root, "1")
    assert record["attributes"] == {"a": 1.0}
    assert record["layer_attributes"] == {"design_intent": {}}
    write_release(product.root, "2.usda", meta={"version": "2"}, attrs={"visibility": ("Token", "invisible")})
    assert releases.read_release(product.root, "2")["attributes"] == {"visibility": "invisible"}


def test_missing_release_is_the_empty_mapping(product):
    assert releases.read_release(product.root, "9.9") == {}
    assert releases.read_release(product.folder / "missing.usda", "1") == {}
    assert not (product.folder / "releases").exists()


def test_hand_written_release_defaults_and_filters(product):
    write_release(
        product.root, "v0.1.usda",
        meta={"version": "v0.1", "timestamp": "2026-01-01T00:00:00+00:00", "notes": "",
              "git_commit": "", "validation_summary": "", "source": ("String", None),
              "layers": ("StringArray", [])},
        attrs={"torvel:current:cd": 0.3, "declared": ("Double", None), "torvel:release:extra": "x"},
        layers={"design_intent": {"torvel:release:odd": "kept", "v": 1, "nothing": ("Double", None)},
                "empty": {}},
    )
    record = releases.read_release(product.root, " v0.1 ")
    assert record["metadata"] == {
        "version": "v0.1", "timestamp": "2026-01-01T00:00:00+00:00", "notes": "", "git_commit": None,
        "source": "", "validation_summary": None, "layers": [],
        "path": str(product.folder / "releases" / "v0.1.usda"),
    }
    assert record["attributes"] == {"torvel:current:cd": 0.3}
    assert record["layer_attributes"] == {"design_intent": {"torvel:release:odd": "kept", "v": 1}, "empty": {}}


def test_release_without_layers_attribute_reads_no_layers(product):
    write_release(product.root, "1.usda", meta={"version": "1"})
    meta = releases.read_release(product.root, "1")["metadata"]
    assert meta["layers"] == [] and meta["git_commit"] is None and meta["validation_summary"] is None
    assert releases._read_release_metadata(product.folder / "releases" / "1.usda")["layers"] == []


def test_metadata_values_are_read_as_text(product):
    write_release(product.root, "1.usda", meta={"version": ("Int", 7), "notes": ("Double", 1.5),
                                                "layers": ("StringArray", ["a", "b"])})
    meta = releases._read_release_metadata(str(product.folder / "releases" / "1.usda"))
    assert list(meta) == KEYS[:-1]
    assert meta["version"] == "7" and meta["notes"] == "1.5" and meta["layers"] == ["a", "b"]


def test_release_without_default_prim_is_bare_and_not_listed(product):
    path = write_release(product.root, "1.usda", meta={"version": "1"}, attrs={"a": 1.0}, default_prim=False)
    assert releases.read_release(product.root, "1") == {
        "metadata": {"path": str(path)}, "attributes": {}, "layer_attributes": {}}
    assert releases._read_release_metadata(path) == {}
    assert releases.list_releases(product.root) == []


class Text(str):
    pass


@pytest.mark.parametrize("version, given, note", [(1, "int", False), (None, "NoneType", False),
                                                  (Text("1"), "Text", True)])
def test_version_type(product, version, given, note):
    with pytest.raises(TypeError) as err:
        releases.read_release(product.root, version)
    assert str(err.value) == f"Argument 'version' has incorrect type (expected str, got {given})"
    assert bool(getattr(err.value, "__notes__", None)) == note


def test_usda_path_of_the_wrong_kind():
    with pytest.raises(TypeError):
        releases.read_release(3, "1")
    with pytest.raises(TypeError):
        releases.list_releases(None)


# ---------------------------------------------------------------- listing


def test_no_releases_folder_or_not_a_folder(product):
    assert releases.list_releases(product.root) == []
    (product.folder / "releases").write_text("not a folder")
    assert releases.list_releases(product.root) == []


def test_listing_order_and_records(product):
    write_release(product.root, "b.usda", meta={"version": "b", "timestamp": "2026-02-01T00:00:00+00:00"})
    write_release(product.root, "a.usda", meta={"version": "a", "timestamp": "2026-02-01T00:00:00+00:00"})
    write_release(product.root, "c.usda", meta={"version": "c", "timestamp": "2026-01-01T00:00:00+00:00"})
    write_release(product.root, "z.usda", meta={"version": "z"})
    folder = product.folder / "releases"
    for ignored in ("d.usd", "e.usdc", "f.usda.tmp"):
        (folder / ignored).write_text("#usda 1.0\n")
    (folder / "sub").mkdir()
    write_release(folder / "sub" / "x", "g.usda", meta={"version": "g"})

    listed = releases.list_releases(product.root)
    assert [r["version"] for r in listed] == ["z", "c", "a", "b"]
    assert all(list(r) == KEYS for r in listed)
    assert [r["path"] for r in listed] == [str(folder / f"{v}.usda") for v in "zcab"]
    assert listed[0]["timestamp"] == "" and listed[0]["layers"] == [] and listed[0]["source"] == ""


def test_listing_follows_a_symlinked_root(product, tmp_path):
    releases.freeze_release(product.root, "1")
    link = tmp_path / "elsewhere" / "car1.usda"
    link.parent.mkdir()
    link.symlink_to(product.root)
    listed = releases.list_releases(link)
    assert [r["path"] for r in listed] == [str(product.folder / "releases" / "1.usda")]
    assert os.path.isabs(listed[0]["path"])
    assert releases.read_release(link, "1")["metadata"]["path"] == listed[0]["path"]


def test_unreadable_entries_do_not_hide_the_others(product):
    releases.freeze_release(product.root, "1.0")
    folder = product.folder / "releases"
    (folder / "x.usda").write_text("this is no USD layer")
    (folder / "y.usda").mkdir()
    (folder / "w.usda").symlink_to(folder / "gone.usda")
    assert [r["version"] for r in releases.list_releases(product.root)] == ["1.0"]
    for version in ("x", "y"):
        with pytest.raises(Tf.ErrorException):
            releases.read_release(product.root, version)
    assert releases.read_release(product.root, "w") == {}


def _socket(path: Path) -> None:
    # Bound by its short name (the working folder is the releases folder):
    # the full path may be longer than a socket address allows.
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(path.name)


def _link_to_fifo(path: Path) -> None:
    os.mkfifo(path.with_name("pipe"))
    path.symlink_to("pipe")


# Listing, reading, reading the metadata alone and diffing, each in a child
# interpreter: a FIFO opened for reading waits for a writer, so a regression
# would block, and the child's time-out keeps that from hanging the tests.
PROBE = """
    import json, os
    from pathlib import Path
    from pxr import Tf
    from torvel_platform.core import releases

    root, bad = os.environ["PROBE_ROOT"], os.environ["PROBE_BAD"]

    def refusal(call, *args):
        try:
            call(*args)
        except Tf.ErrorException as error:
            return str(error).strip()
        return "not refused"

    print(json.dumps({
        "listed": [Path(r["path"]).name for r in releases.list_releases(root)],
        "read": refusal(releases.read_release, root, "bad"),
        "metadata": refusal(releases._read_release_metadata, bad),
        "diff_a": refusal(releases.diff_releases, root, "bad", "1.0"),
        "diff_b": refusal(releases.diff_releases, root, "1.0", "bad"),
    }))
"""


@pytest.mark.parametrize("kind, make", [
    ("FIFO", os.mkfifo),
    ("folder", Path.mkdir),
    ("socket", _socket),
    ("FIFO", _link_to_fifo),
], ids=["fifo", "folder", "socket", "link-to-fifo"])
def test_entries_that_are_not_regular_files_are_never_opened(product, monkeypatch, kind, make):
    releases.freeze_release(product.root, "1.0")
    folder = product.folder.resolve() / "releases"
    # A link to a release file is still a release, listed under its own name.
    (folder / "same.usda").symlink_to("1.0.usda")
    bad = folder / "bad.usda"
    monkeypatch.chdir(folder)
    make(bad)

    proc = run_snippet(PROBE, env={"PROBE_ROOT": str(product.root), "PROBE_BAD": str(bad)}, timeout=60)
    found = json.loads(proc.stdout)
    assert found.pop("listed") == ["1.0.usda", "same.usda"]
    refused = f"Failed to open layer @{bad}@: it is a {kind}, not a regular file"
    assert found == {"read": refused, "metadata": refused, "diff_a": refused, "diff_b": refused}


def _below_a_file(path: Path) -> Path:
    path.with_name("plain").write_text("")
    return path.with_name("plain") / "x.usda"


def _link_loop(path: Path) -> Path:
    path.symlink_to(path.name)
    return path


# A path that cannot be looked at (no file, a file where a folder should be,
# a link to itself) cannot block either: USD opens it as it always did and
# reports it in its own words.
@pytest.mark.parametrize("make", [lambda path: path, _below_a_file, _link_loop],
                         ids=["missing", "below-a-file", "link-loop"])
def test_paths_that_cannot_be_looked_at_fail_in_usd_words(product, make):
    folder = product.folder.resolve() / "releases"
    folder.mkdir()
    bad = make(folder / "bad.usda")
    with pytest.raises(Tf.ErrorException) as usd:
        Usd.Stage.Open(str(bad))
    with pytest.raises(Tf.ErrorException) as ours:
        releases._read_release_metadata(bad)
    assert str(ours.value) == str(usd.value)
    assert releases.list_releases(product.root) == []


def test_release_frozen_a_moment_ago_is_listed(product):
    assert releases.list_releases(product.root) == []
    releases.freeze_release(product.root, "1")
    releases.freeze_release(product.root, "2")
    assert [r["version"] for r in releases.list_releases(product.root)] == ["1", "2"]
