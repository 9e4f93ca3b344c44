"""freeze_release: the release file, its metadata and layer scopes, the
refusals, the commit lookup and the publication of a whole file."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from pxr import Gf, Sdf

from torvel_platform.core import releases
from support.ports import kill_and_reap
from support.usd_product import build_product, typed

from support.release_files import PRIM, edit_spec, release_layer

IMMUTABLE = "Releases are immutable \u2014 create a new version."


def test_release_file_layout_values_types_and_documentation(rich_product, workspace):
    result = releases.freeze_release(rich_product.root, "1.0", "first cut",
                                     datetime(2026, 3, 4, 5, 6, 7, tzinfo=timezone.utc))
    path = rich_product.folder / "releases" / "1.0.usda"
    assert result == {
        "status": "frozen", "version": "1.0", "path": str(path), "source": str(rich_product.root),
        "timestamp": "2026-03-04T05:06:07+00:00", "git_commit": None,
        "attributes_captured": 8, "layers_captured": ["design_intent", "prototype"],
    }
    assert list(result) == ["status", "version", "path", "source", "timestamp", "git_commit",
                            "attributes_captured", "layers_captured"]

    layer = release_layer(path)
    assert layer.defaultPrim == "Vehicle" and not layer.subLayerPaths
    assert [p.name for p in layer.rootPrims] == ["Vehicle"]
    prim = layer.GetPrimAtPath(PRIM)
    assert prim.typeName == "Xform" and prim.specifier == Sdf.SpecifierDef
    layers_prim = layer.GetPrimAtPath(PRIM + "/layers")
    assert layers_prim.typeName == "" and layers_prim.specifier == Sdf.SpecifierDef
    # The missing benchmark file gives no scope; manufacturing held only a
    # valueless attribute: its scope stays, empty, and is not named as captured.
    assert [c.name for c in layers_prim.nameChildren] == ["design_intent", "prototype", "manufacturing"]
    assert all(c.typeName == "Scope" for c in layers_prim.nameChildren)
    assert not layer.GetPrimAtPath(PRIM + "/layers/manufacturing").attributes

    attrs = {a.name: a for a in prim.attributes}
    meta = {n: attrs[n].default for n in attrs if n.startswith("torvel:release:")}
    assert meta == {
        "torvel:release:version": "1.0",
        "torvel:release:timestamp": "2026-03-04T05:06:07+00:00",
        "torvel:release:notes": "first cut",
        "torvel:release:source": os.path.join("products", "car1", "car1.usda"),
        "torvel:release:validation_summary": "aero 0/1 pass (cd FAIL)",
        "torvel:release:layers": ["design_intent", "prototype"],
    }
    for name in meta:
        assert str(attrs[name].typeName) == ("string[]" if name.endswith(":layers") else "string")

    snapshot = {n: a.default for n, a in attrs.items() if not n.startswith("torvel:release:")}
    # The twin's cd wins the composition; product release metadata, the
    # valueless and the time-sampled attributes stay out.
    assert {k: v for k, v in snapshot.items() if k != "resultsHistory"} == {
        "torvel:current:cd": 0.305, "torvel:current:odometer_km": 12000.0,
        "torvel:product:body": "sedan", "torvel:product:length_m": 4.5, "torvel:product:name": "Car One",
        "torvel:product:seats": 4, "torvel:target:cd_max": 0.3,
    }
    assert len(snapshot) == result["attributes_captured"]
    assert str(attrs["torvel:product:seats"].typeName) == "int"
    assert str(attrs["resultsHistory"].typeName) == "string[]"
    assert attrs["torvel:product:length_m"].documentation == "Overall length in metres"
    assert attrs["torvel:product:body"].documentation == ""
    assert not any(a.GetInfo("timeSamples") for a in prim.attributes if a.HasInfo("timeSamples"))

    design = {a.name: a for a in layer.GetPrimAtPath(PRIM + "/layers/design_intent").attributes}
    assert {n: a.default for n, a in design.items() if n != "resultsHistory"} == {
        "torvel:product:length_m": 4.5, "torvel:product:seats": 5, "torvel:product:body": "sedan",
        "torvel:target:cd_max": 0.3,
    }
    assert design["torvel:product:length_m"].documentation == "Overall length in metres"
    proto = layer.GetPrimAtPath(PRIM + "/layers/prototype")
    assert {a.name: a.default for a in proto.attributes} == {"torvel:current:cd": 0.31,
                                                             "torvel:product:seats": 4}
    # The product's own files are only read.
    assert not (rich_product.folder / "layers" / "releases").exists()


def test_attribute_order_follows_the_product_stage(rich_product):
    from pxr import Usd

    releases.freeze_release(rich_product.root, "1.0")
    record = releases.read_release(rich_product.root, "1.0")
    stage = Usd.Stage.Open(str(rich_product.root))
    expected = [a.GetName() for a in stage.GetDefaultPrim().GetAttributes()
                if a.HasAuthoredValue() and a.Get() is not None
                and not a.GetName().startswith("torvel:release:")]
    assert list(record["attributes"]) == expected
    layer_stage = Usd.Stage.Open(str(rich_product.layer("design_intent")))
    expected = [a.GetName() for a in layer_stage.GetPrimAtPath(PRIM).GetAttributes()
                if a.HasAuthoredValue() and not a.GetName().startswith("torvel:release:")]
    assert list(record["layer_attributes"]["design_intent"]) == expected


def test_product_without_sublayers_has_no_layers_prim(products):
    product = build_product(products, "solo", layers=(), root_attrs={"torvel:current:cd": 0.3})
    result = releases.freeze_release(str(product.root), "r1")
    assert result["layers_captured"] == [] and result["attributes_captured"] == 1
    layer = release_layer(result["path"])
    assert layer.GetPrimAtPath(PRIM + "/layers") is None
    assert list(layer.GetPrimAtPath(PRIM).attributes["torvel:release:layers"].default) == []


def test_layers_without_the_prim_or_of_other_names_are_not_captured(products):
    product = build_product(
        products, "car2", layers=("twin", "layers/prototype.final.usda", "design_intent", "layers/extra.usda"),
        layer_attrs={"twin": {"a": 1.0}, "layers/prototype.final.usda": {"b": 2.0},
                     "design_intent": {"c": 3.0}, "layers/extra.usda": {"d": 4.0}},
        layers_without_prim=("design_intent",))
    result = releases.freeze_release(product.root, "1")
    # The layer name is the file name up to its first ".".
    assert result["layers_captured"] == ["prototype"]
    layer = release_layer(result["path"])
    assert [c.name for c in layer.GetPrimAtPath(PRIM + "/layers").nameChildren] == ["prototype"]
    assert result["attributes_captured"] == 3


@pytest.mark.parametrize("version, safe", [
    (" v0.1 ", "v0.1"),
    ("2026-04-19-gate-pass", "2026-04-19-gate-pass"),
    ("a b", "a_b"),
    ("a / b", "a_b"),
    ("rel:1/2", "rel_1_2"),
    ("!!!", "_"),
    ("\u00fcber 1", "_ber_1"),
    ("\t1.0\u3000", "1.0"),
    ("a\ud800b", "a_b"),
    ("   ", ""),
    ("", ""),
])
def test_sanitise_version(version, safe):
    assert releases._sanitise_version(version) == safe


def test_padded_version_freezes_and_reads_back_under_its_safe_name(rich_product):
    result = releases.freeze_release(rich_product.root, " v0.1 ")
    assert result["version"] == "v0.1"
    assert Path(result["path"]) == rich_product.folder / "releases" / "v0.1.usda"
    assert releases.read_release(rich_product.root, " v0.1 ")["metadata"]["version"] == "v0.1"


def test_source_inside_and_outside_the_workspace(tmp_path, workspace):
    inside = build_product(workspace / "products", "car1", layers=())
    sibling = build_product(tmp_path / "ws2" / "products", "car1", layers=())
    for product, stored in ((inside, os.path.join("products", "car1", "car1.usda")),
                            (sibling, str(sibling.root))):
        result = releases.freeze_release(product.root, "1")
        assert result["source"] == str(product.root)
        assert releases.read_release(product.root, "1")["metadata"]["source"] == stored


def test_workspace_root_is_read_from_the_module_at_each_call(rich_product, monkeypatch):
    monkeypatch.setattr(releases, "workspace_root", lambda: rich_product.folder)
    releases.freeze_release(rich_product.root, "1")
    assert releases.read_release(rich_product.root, "1")["metadata"]["source"] == "car1.usda"


@pytest.mark.parametrize("timestamp, text", [
    (datetime(2026, 5, 1, 12, 0, 0, tzinfo=timezone(timedelta(hours=2))), "2026-05-01T12:00:00+02:00"),
    (datetime(2026, 5, 1, 12, 0, 0, 250, tzinfo=timezone.utc), "2026-05-01T12:00:00.000250+00:00"),
    (datetime(2026, 5, 1, 12, 0, 0), "2026-05-01T12:00:00"),
])
def test_given_timestamp_is_stored_unchanged(rich_product, timestamp, text):
    result = releases.freeze_release(rich_product.root, "1", timestamp=timestamp)
    assert result["timestamp"] == text
    assert releases.read_release(rich_product.root, "1")["metadata"]["timestamp"] == text


def test_default_timestamp_is_now_in_utc(rich_product):
    before = datetime.now(timezone.utc)
    stamp = releases.freeze_release(rich_product.root, "1")["timestamp"]
    after = datetime.now(timezone.utc)
    assert stamp.endswith("+00:00") and "T" in stamp
    assert before - timedelta(seconds=1) <= datetime.fromisoformat(stamp) <= after


# ---------------------------------------------------------------- refusals


def test_refusals_in_order(tmp_path, products):
    missing = products / "nope" / "nope.usda"
    assert releases.freeze_release(missing, "   ") == {
        "status": "error", "error": f"Product USD not found: {missing}"}
    assert not (products / "nope").exists()

    product = build_product(products, "car1", layers=(), default_prim=False)
    releases_dir = product.folder / "releases"
    assert releases.freeze_release(product.root, "   ") == {
        "status": "error", "error": "Invalid version: '   '"}
    assert releases.freeze_release(product.root, "") == {"status": "error", "error": "Invalid version: ''"}
    assert not releases_dir.exists()

    # An existing release is refused before the product is opened.
    releases_dir.mkdir()
    (releases_dir / "a_b.usda").write_text("theirs")
    assert releases.freeze_release(product.root, "a/b") == {
        "status": "error",
        "error": f"Release a_b already exists at {releases_dir / 'a_b.usda'}. {IMMUTABLE}"}
    assert (releases_dir / "a_b.usda").read_text() == "theirs"

    assert releases.freeze_release(product.root, "2") == {
        "status": "error", "error": "Product USD has no default prim"}
    assert sorted(p.name for p in releases_dir.iterdir()) == ["a_b.usda"]


def test_second_freeze_of_a_version_is_refused_and_the_first_file_kept(rich_product):
    first = releases.freeze_release(rich_product.root, "a b")
    content = Path(first["path"]).read_bytes()
    again = releases.freeze_release(rich_product.root, "a/b", "other notes")
    assert again == {"status": "error",
                     "error": f"Release a_b already exists at {first['path']}. {IMMUTABLE}"}
    assert Path(first["path"]).read_bytes() == content


def test_symlinked_root_file_freezes_beside_its_target(rich_product, tmp_path):
    link = tmp_path / "link.usda"
    link.symlink_to(rich_product.root)
    result = releases.freeze_release(link, "1")
    assert result["source"] == str(rich_product.root)
    assert Path(result["path"]).parent == rich_product.folder / "releases"


class Text(str):
    pass


@pytest.mark.parametrize("kwargs, param, given, note", [
    ({"version": 1}, "version", "int", False),
    ({"version": None}, "version", "NoneType", False),
    ({"version": Text("1")}, "version", "Text", True),
    ({"version": "1", "notes": None}, "notes", "NoneType", False),
    ({"version": "1", "notes": b"x"}, "notes", "bytes", False),
])
def test_argument_types_are_checked_before_anything(products, kwargs, param, given, note):
    missing = products / "nope" / "nope.usda"
    with pytest.raises(TypeError) as err:
        releases.freeze_release(missing, **kwargs)
    assert str(err.value) == f"Argument '{param}' has incorrect type (expected str, got {given})"
    assert bool(getattr(err.value, "__notes__", None)) == note
    with pytest.raises(TypeError, match=r"Argument 'version' has incorrect type \(expected str, got int\)"):
        releases._sanitise_version(7)
    with pytest.raises(TypeError):
        releases.freeze_release(12, "1")


# ---------------------------------------------------------------- the commit


def _git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout


@pytest.fixture
def repo(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    _git(repo, "init", "-q")
    _git(repo, "-c", "user.name=t", "-c", "user.email=t@example.invalid",
         "commit", "-q", "--allow-empty", "-m", "start")
    return repo


def test_commit_of_the_checkout_that_holds_the_product(repo, products):
    inside = build_product(repo / "products", "car1", layers=())
    commit = _git(repo, "rev-parse", "--short", "HEAD").strip()
    result = releases.freeze_release(inside.root, "1")
    assert result["git_commit"] == commit
    assert releases.read_release(inside.root, "1")["metadata"]["git_commit"] == commit

    outside = build_product(products, "car1", layers=())
    result = releases.freeze_release(outside.root, "1")
    assert result["git_commit"] is None
    layer = release_layer(result["path"])
    assert "torvel:release:git_commit" not in layer.GetPrimAtPath(PRIM).attributes


def test_read_git_commit_working_folder(repo, tmp_path, monkeypatch):
    commit = _git(repo, "rev-parse", "--short", "HEAD").strip()
    assert releases._read_git_commit(repo) == commit
    assert releases._read_git_commit(str(repo / ".git" / "..")) == commit
    monkeypatch.setattr(releases, "workspace_root", lambda: repo)
    assert releases._read_git_commit() == commit
    (tmp_path / "plain").mkdir()
    (tmp_path / "file").write_text("x")
    for folder in (tmp_path / "plain", tmp_path / "missing", tmp_path / "file", 42):
        assert releases._read_git_commit(folder) is None

    def broken():
        raise RuntimeError("no workspace")
    monkeypatch.setattr(releases, "workspace_root", broken)
    assert releases._read_git_commit() is None


def test_fake_git_failures_give_no_commit(fake_bin, tmp_path, rich_product):
    fake_bin.add_script("git", "import sys\nprint('abc1234')\nsys.exit(1)\n")
    assert releases._read_git_commit(tmp_path) is None
    fake_bin.add_script("git", "import sys\nprint('  ')\n")
    assert releases._read_git_commit(tmp_path) is None
    fake_bin.add_script("git", "import os, sys\nprint(os.getcwd() + ' ' + ' '.join(sys.argv[1:]))\n")
    assert releases._read_git_commit(tmp_path) == f"{tmp_path} rev-parse --short HEAD"
    fake_bin.remove("git")
    assert releases.freeze_release(rich_product.root, "1")["git_commit"] is None


@pytest.mark.slow
def test_git_that_hangs_is_given_up_after_three_seconds(fake_bin, tmp_path):
    import time

    fake_bin.add_script("git", "import time\ntime.sleep(30)\nprint('late')\n")
    start = time.monotonic()
    assert releases._read_git_commit(tmp_path) is None
    assert 2.5 <= time.monotonic() - start < 10


def test_interrupt_passes_through_the_commit_lookup(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt
    monkeypatch.setattr(releases, "workspace_root", interrupted)
    with pytest.raises(KeyboardInterrupt):
        releases._read_git_commit()


# ---------------------------------------------------------------- a whole file or none


def _folder_entries(product):
    return sorted(p.name for p in (product.folder / "releases").iterdir())


def test_failing_summary_leaves_no_file_and_burns_no_version(rich_product):
    def vector_bound(spec):
        Sdf.AttributeSpec(spec, "torvel:target:cd_min", Sdf.ValueTypeNames.Double3).default = Gf.Vec3d(1, 2, 3)
    edit_spec(rich_product.layer("design_intent"), vector_bound)
    with pytest.raises((TypeError, ValueError)):
        releases.freeze_release(rich_product.root, "1.0")
    assert _folder_entries(rich_product) == []

    def fixed(spec):
        del spec.properties["torvel:target:cd_min"]
    edit_spec(rich_product.layer("design_intent"), fixed)
    assert releases.freeze_release(rich_product.root, "1.0")["status"] == "frozen"
    assert _folder_entries(rich_product) == ["1.0.usda"]


@pytest.mark.parametrize("failure", ["workspace_root", "find_layer"])
def test_exception_before_publishing_leaves_nothing(rich_product, monkeypatch, failure):
    if failure == "workspace_root":
        def broken():
            raise RuntimeError("no workspace")
        monkeypatch.setattr(releases, "workspace_root", broken)
    else:
        from torvel_platform.core import product_stage

        def broken(stage, name):
            raise OSError("unreadable sublayer")
        monkeypatch.setattr(product_stage, "_find_layer_by_name", broken)
    with pytest.raises((RuntimeError, OSError)):
        releases.freeze_release(rich_product.root, "1.0")
    assert _folder_entries(rich_product) == []
    monkeypatch.undo()
    assert releases.freeze_release(rich_product.root, "1.0")["status"] == "frozen"


def test_file_written_by_another_writer_during_the_freeze_is_untouched(rich_product, monkeypatch):
    target = rich_product.folder / "releases" / "1.0.usda"

    def racing_writer():
        target.write_text("another writer's release")
        return Path("/nowhere")
    monkeypatch.setattr(releases, "workspace_root", racing_writer)
    assert releases.freeze_release(rich_product.root, "1.0") == {
        "status": "error", "error": f"Release 1.0 already exists at {target}. {IMMUTABLE}"}
    assert target.read_text() == "another writer's release"
    assert _folder_entries(rich_product) == ["1.0.usda"]


def test_unwritable_temporary_gives_could_not_create(rich_product, monkeypatch):
    folder = rich_product.folder / "releases"

    def folder_gone():
        folder.rmdir()
        return Path("/nowhere")
    monkeypatch.setattr(releases, "workspace_root", folder_gone)
    assert releases.freeze_release(rich_product.root, "1.0") == {
        "status": "error", "error": f"Could not create release layer at {folder / '1.0.usda'}"}
    assert not folder.exists()


def test_long_version_that_names_a_valid_file_freezes(products):
    # 250 characters and ".usda" make a file name of 255 bytes, the most a
    # folder entry may hold; the freeze's own working files must not need more.
    product = build_product(products, "car1", layers=())
    version = "v" * 250
    result = releases.freeze_release(product.root, version)
    assert result["status"] == "frozen", result
    assert _folder_entries(product) == [version + ".usda"]
    assert releases.read_release(product.root, version)["metadata"]["version"] == version


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o027, 0o640)])
def test_release_file_mode_follows_the_umask(rich_product, umask, mode):
    old = os.umask(umask)
    try:
        path = Path(releases.freeze_release(rich_product.root, "1")["path"])
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == mode


RACER = textwrap.dedent("""
    import json, sys, time
    from pathlib import Path
    from torvel_platform.core import releases

    root, gate, me = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]

    def workspace_root():
        # Both freezes have passed the existence test; meet, then race.
        (gate / me).touch()
        deadline = time.monotonic() + 60
        while len(list(gate.iterdir())) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        return root.parent

    releases.workspace_root = workspace_root
    print(json.dumps(releases.freeze_release(root, "1.0", me)))
""")


def test_two_processes_freezing_one_version(rich_product, tmp_path):
    import json

    gate = tmp_path / "gate"
    gate.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", RACER, str(rich_product.root), str(gate), name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for name in ("one", "two")]
    try:
        outputs = [p.communicate(timeout=120) for p in procs]
    finally:
        for p in procs:
            kill_and_reap(p)
    assert all(p.returncode == 0 for p in procs), outputs
    results = [json.loads(out) for out, _ in outputs]
    assert sorted(r["status"] for r in results) == ["error", "frozen"]
    winner = next(r for r in results if r["status"] == "frozen")
    loser = next(r for r in results if r["status"] == "error")
    assert loser["error"] == f"Release 1.0 already exists at {winner['path']}. {IMMUTABLE}"
    assert _folder_entries(rich_product) == ["1.0.usda"]
    record = releases.read_release(rich_product.root, "1.0")
    assert record["metadata"]["notes"] in ("one", "two")
    assert record["metadata"]["layers"] == ["design_intent", "prototype"]
    assert len(record["attributes"]) == winner["attributes_captured"]
