"""The chassis sublayer: what it holds, its one entry in the root's list, its
declines, and how failures leave the product's files."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from pxr import Gf, Sdf

from torvel_platform.core import product_stage as ps
from torvel_platform.viz import trajectory as tr
from support.chassis_product import PRIM, files_of, make_vehicle, write_mesh, write_stl
from support.fresh import run_snippet
from support.small_disk import pages_of, small_disk  # noqa: F401  (fixture)
from support.usd_product import sublayer_entries, typed

YAW = "torvel:geometry:chassis_yaw_deg"
Z = "torvel:geometry:chassis_z_offset_m"
ENTRY = "./chassis_geometry.usda"
WRITTEN_KEYS = ["status", "reason", "chassis_path", "geometry_path", "usdc", "yaw_deg", "z_offset_m"]


def _fresh(path):
    """The layer file as it is on disk, outside the process's layer registry."""
    return Sdf.Layer.OpenAsAnonymous(str(path))


def _prims(layer):
    """Every prim spec of a layer, depth first in authored order."""
    out = []

    def walk(spec):
        out.append(spec)
        for child in spec.nameChildren:
            walk(child)

    for spec in layer.rootPrims:
        walk(spec)
    return out


def _spec_attrs(path, prim_path):
    """{name: default} of one prim spec of a layer file, read fresh."""
    layer = _fresh(path)
    return {a.name: a.default for a in layer.GetPrimAtPath(prim_path).attributes}


def _without_lock(files):
    return {k: v for k, v in files.items() if not k.endswith(".lock")}


@pytest.mark.parametrize("stl, asset", [("body.stl", "./body.usdc"), ("../meshes/body.stl", "../meshes/body.usdc")])
def test_written_sublayer(tmp_path, stl, asset):
    car = make_vehicle(tmp_path, stl=stl, root_attrs={"cgHeight": 0.54})
    result = tr.ensure_chassis_prim(car.root)

    mesh = (car.folder / stl).resolve().with_suffix(".usdc")
    assert list(result) == WRITTEN_KEYS
    assert result == {
        "status": "created",
        "reason": "wrote chassis_geometry.usda with /Chassis/Geometry referencing body.usdc "
                  "(yaw=0.0 deg, z_offset=-0.54 m)",
        "chassis_path": "/Vehicle/Chassis",
        "geometry_path": "/Vehicle/Chassis/Geometry",
        "usdc": str(mesh),
        "yaw_deg": 0.0,
        "z_offset_m": -0.54,
    }

    layer = _fresh(car.folder / "chassis_geometry.usda")
    assert layer.defaultPrim == "" and not layer.customLayerData
    prims = _prims(layer)
    assert [str(p.path) for p in prims] == [
        "/Vehicle", "/Vehicle/Chassis", "/Vehicle/Chassis/Geometry", "/Vehicle/Chassis/Geometry/body",
        "/Vehicle/Wheels"]
    # every prim a def Xform, except the referencing one: it is typeless, so
    # the referenced mesh's own type composes
    assert [(p.specifier, p.typeName) for p in prims] == [(Sdf.SpecifierDef, "Xform")] * 3 + [
        (Sdf.SpecifierDef, ""), (Sdf.SpecifierDef, "Xform")]
    attrs = {str(p.path): {a.name: a.default for a in p.attributes} for p in prims}
    op = attrs["/Vehicle/Chassis/Geometry"]["xformOp:translate:bodyAlign"]
    assert isinstance(op, Gf.Vec3d) and tuple(op) == (0.0, 0.0, -0.54)
    assert list(attrs["/Vehicle/Chassis/Geometry"]["xformOpOrder"]) == ["xformOp:translate:bodyAlign"]
    assert [p.attributes["xformOp:translate:bodyAlign"].typeName for p in prims[2:3]] == [
        Sdf.ValueTypeNames.Double3]
    assert {k: v for k, v in attrs.items() if k != "/Vehicle/Chassis/Geometry"} == {
        k: {} for k in attrs if k != "/Vehicle/Chassis/Geometry"}
    refs = prims[3].referenceList
    assert list(refs.prependedItems) + list(refs.appendedItems) + list(refs.explicitItems) == [
        Sdf.Reference(asset)]
    assert not any(p.referenceList.prependedItems for p in prims[:3] + prims[4:])

    # the root lists it once, last, where the canonical order keeps it
    assert sublayer_entries(car.root) == car.entries + [ENTRY]
    assert ps.ensure_canonical_layer_order(car.root) is False

    # a fresh interpreter composes the body mesh, as a Mesh with its points,
    # under the geometry prim
    out = run_snippet(f"""
        from pxr import Usd, UsdGeom
        stage = Usd.Stage.Open({str(car.root)!r})
        body = stage.GetPrimAtPath("/Vehicle/Chassis/Geometry/body")
        xf = UsdGeom.Xformable(stage.GetPrimAtPath("/Vehicle/Chassis/Geometry"))
        chassis = UsdGeom.Xformable(stage.GetPrimAtPath("/Vehicle/Chassis"))
        points = [tuple(p) for p in UsdGeom.Mesh(body).GetPointsAttr().Get()]
        print(body.GetTypeName(), points == [(0, 0, 0), (1, 0, 0), (0, 1, 0)],
              len(body.GetAttribute("faceVertexIndices").Get()),
              tuple(xf.GetLocalTransformation().ExtractTranslation()), len(chassis.GetOrderedXformOps()))
    """).stdout.split()
    assert out == ["Mesh", "True", "3", "(0.0,", "0.0,", "-0.54)", "0"]


def test_second_call_rewrites_with_one_entry(tmp_path):
    car = make_vehicle(tmp_path)
    first = tr.ensure_chassis_prim(str(car.root))
    written = (car.folder / "chassis_geometry.usda").read_bytes()
    second = tr.ensure_chassis_prim(usda_path=car.root)
    assert (first["status"], second["status"]) == ("created", "rewritten")
    assert {**first, "status": "rewritten"} == second
    assert (car.folder / "chassis_geometry.usda").read_bytes() == written
    assert sublayer_entries(car.root).count(ENTRY) == 1


def test_edited_alignment_reaches_the_rebuilt_file(tmp_path):
    car = make_vehicle(tmp_path, root_attrs={Z: 0.25})
    tr.ensure_chassis_prim(car.root)
    root = Sdf.Layer.FindOrOpen(str(car.root))
    root.GetPrimAtPath(PRIM).attributes[Z].default = 0.0
    root.Save()
    del root
    result = tr.ensure_chassis_prim(car.root)
    assert result["z_offset_m"] == 0.0
    assert _spec_attrs(car.folder / "chassis_geometry.usda", PRIM + "/Chassis/Geometry") == {}


@pytest.mark.parametrize("entries, expected", [
    # an entry already listed stays where it stands (even out of canonical order)
    (("prototype", ENTRY, "design_intent"), ["layers/prototype.usda", ENTRY, "layers/design_intent.usda"]),
    (("prototype", "design_intent", ENTRY, "extra/notes.usda"),
     ["layers/prototype.usda", "layers/design_intent.usda", ENTRY, "extra/notes.usda"]),
    # other texts naming the file are not the entry: it is added
    (("prototype", "chassis_geometry.usda"), ["layers/prototype.usda", "chassis_geometry.usda", ENTRY]),
    (("session", "design_intent", "extra/notes.usda"),
     ["layers/session/edit.usda", "layers/design_intent.usda", "extra/notes.usda", ENTRY]),
])
def test_root_entry(tmp_path, entries, expected):
    car = make_vehicle(tmp_path, layers=entries)
    canonical_before = not ps.ensure_canonical_layer_order(car.root)
    if not canonical_before:
        car = make_vehicle(tmp_path / "again", layers=entries)
    result = tr.ensure_chassis_prim(car.root)
    assert result["status"] == ("created" if "chassis_geometry.usda" not in str(entries) else "rewritten")
    assert sublayer_entries(car.root) == expected
    # a root that was in canonical order still is
    assert ps.ensure_canonical_layer_order(car.root) is not canonical_before


@pytest.mark.parametrize("x, y, z, op", [
    (0.0, 0.0, 0.0, None),
    (1e-9, 1e-9, 1e-9, None),
    (-1e-9, -1e-9, -1e-9, None),
    (2e-9, 0.0, 0.0, (2e-9, 0.0, 0.0)),
    (0.0, -2e-9, 1e-9, (0.0, -2e-9, 1e-9)),
    (1e-9, 0.0, 2e-9, (1e-9, 0.0, 2e-9)),
    (1, 0, 0.0, (1.0, 0.0, 0.0)),
])
def test_placement_threshold(tmp_path, monkeypatch, x, y, z, op):
    car = make_vehicle(tmp_path, root_attrs={Z: z})
    monkeypatch.setattr(tr, "_get_body_xy_offset_m", lambda stage: (x, y))
    tr.ensure_chassis_prim(car.root)
    values = _spec_attrs(car.folder / "chassis_geometry.usda", PRIM + "/Chassis/Geometry")
    if op is None:
        assert values == {}
    else:
        assert tuple(values["xformOp:translate:bodyAlign"]) == op
        assert list(values["xformOpOrder"]) == ["xformOp:translate:bodyAlign"]


def test_yaw_is_reported_not_applied(tmp_path):
    car = make_vehicle(tmp_path, root_attrs={YAW: 180.0, "cg_height": typed(0.5, "Float")})
    result = tr.ensure_chassis_prim(car.root)
    assert result["yaw_deg"] == 180.0 and result["z_offset_m"] == -0.5
    assert result["reason"].endswith("referencing body.usdc (yaw=180.0 deg, z_offset=-0.5 m)")
    text = (car.folder / "chassis_geometry.usda").read_text()
    assert "rotate" not in text and "orient" not in text


def test_mesh_named_after_the_stl_stem(tmp_path):
    car = make_vehicle(tmp_path, stl="parts/car body-1.stl")
    result = tr.ensure_chassis_prim(car.root)
    assert result["usdc"] == str(car.folder / "parts" / "car body-1.usdc")
    assert "referencing car body-1.usdc (" in result["reason"]
    layer = _fresh(car.folder / "chassis_geometry.usda")
    body = layer.GetPrimAtPath(PRIM + "/Chassis/Geometry/body")
    assert list(body.referenceList.prependedItems) == [Sdf.Reference("./parts/car body-1.usdc")]


def test_root_through_a_link_and_relative(tmp_path, monkeypatch):
    car = make_vehicle(tmp_path)
    (tmp_path / "alias.usda").symlink_to(car.root)
    monkeypatch.chdir(tmp_path)
    result = tr.ensure_chassis_prim("alias.usda")
    assert result["status"] == "created" and result["usdc"] == str(car.folder / "body.usdc")
    assert (car.folder / "chassis_geometry.usda").is_file()
    assert not (tmp_path / "chassis_geometry.usda").exists()


# ---------------------------------------------------------------- declines

DECLINES = {
    "no default prim": (dict(default_prim=False), {"status": "skipped", "reason": "no default prim"}),
    "no cadGeometry": (dict(cad=None), None),
    "STL missing": (dict(stl="body.stl", cad=typed(Sdf.AssetPath("gone.stl"), "Asset")), None),
    "cadGeometry as JSON text": (dict(cad='{"body": {"origin": [1.0, 2.0]}}'), None),
    "cadGeometry as text naming the STL": (dict(cad="body.stl"), None),
}


@pytest.mark.parametrize("case", list(DECLINES))
def test_declines_write_nothing(tmp_path, case):
    kwargs, expected = DECLINES[case]
    car = make_vehicle(tmp_path, root_attrs={YAW: 15}, **kwargs)
    write_stl(car.folder / "body.stl")
    write_mesh(car.folder / "body.usdc")
    before = files_of(tmp_path)
    result = tr.ensure_chassis_prim(car.root)
    if expected is None:
        expected = {"status": "skipped", "reason": "no STLs resolvable from USD geometry attributes",
                    "chassis_path": None, "geometry_path": None, "usdc": None, "yaw_deg": 15.0}
    assert list(result) == list(expected) and result == expected
    assert files_of(tmp_path) == before


class _Stages:
    @staticmethod
    def Open(path):
        return None


class _NoStage:
    Stage = _Stages


def test_cannot_open(tmp_path, monkeypatch):
    car = make_vehicle(tmp_path)
    before = files_of(tmp_path)
    monkeypatch.setattr(tr, "Usd", _NoStage)
    monkeypatch.chdir(car.folder)
    result = tr.ensure_chassis_prim("car1.usda")
    assert result == {"status": "skipped", "reason": f"cannot open {car.root}"} and len(result) == 2
    assert files_of(tmp_path) == before


def test_missing_root_file_raises_from_the_library(tmp_path):
    with pytest.raises(Exception):
        tr.ensure_chassis_prim(tmp_path / "none.usda")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("existing", [False, True])
def test_cannot_create_sublayer(tmp_path, monkeypatch, existing):
    car = make_vehicle(tmp_path, root_attrs={YAW: 5.0})
    if existing:
        tr.ensure_chassis_prim(car.root)
    before = files_of(tmp_path)

    class Layers:
        @staticmethod
        def FindOrOpen(path):
            return None

        @staticmethod
        def CreateNew(path):
            return None

    class NoLayers:
        Layer = Layers

    monkeypatch.setattr(tr, "Sdf", NoLayers)
    result = tr.ensure_chassis_prim(car.root)
    sub = car.folder / "chassis_geometry.usda"
    assert result == {"status": "skipped", "reason": f"cannot create sublayer {sub}", "chassis_path": None,
                      "geometry_path": None, "usdc": None, "yaw_deg": 5.0}
    assert _without_lock(files_of(tmp_path)) == _without_lock(before)


def test_plan_offset_pair_of_three_raises(tmp_path, monkeypatch):
    car = make_vehicle(tmp_path)
    before = files_of(tmp_path)
    monkeypatch.setattr(tr, "_get_body_xy_offset_m", lambda stage: (1.0, 2.0, 3.0))
    with pytest.raises(ValueError, match="too many values to unpack"):
        tr.ensure_chassis_prim(car.root)
    assert files_of(tmp_path) == before


@pytest.mark.parametrize("existing", [False, True])
def test_missing_mesh_ends_in_the_converter_refusal(tmp_path, existing):
    car = make_vehicle(tmp_path)
    if existing:
        tr.ensure_chassis_prim(car.root)
    (car.folder / "body.usdc").unlink()
    before = files_of(tmp_path)
    with pytest.raises(NotImplementedError, match="stl_to_usd removed"):
        tr.ensure_chassis_prim(car.root)
    assert files_of(tmp_path) == before


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), ((), {"path": "a"})])
def test_argument_count(args, kwargs):
    with pytest.raises(TypeError):
        tr.ensure_chassis_prim(*args, **kwargs)


# ---------------------------------------------------------------- failures


def _no_stray_copies(folder):
    return [p.name for p in Path(folder).rglob("*") if p.name.endswith((".prev", ".tmp"))]


@pytest.mark.parametrize("existing", [False, True])
@pytest.mark.parametrize("failing", ["sublayer", "root"])
@pytest.mark.parametrize("how", ["false", "raise"])
def test_failed_save_leaves_files_and_memory_as_on_disk(tmp_path, monkeypatch, existing, failing, how):
    car = make_vehicle(tmp_path, root_attrs={Z: 0.1})
    sub = car.folder / "chassis_geometry.usda"
    if existing:
        tr.ensure_chassis_prim(car.root)
        # an edit that the next call would write
        root = Sdf.Layer.FindOrOpen(str(car.root))
        root.GetPrimAtPath(PRIM).attributes[Z].default = 0.7
        root.Save()
        del root
    before = files_of(tmp_path)
    held_root = Sdf.Layer.FindOrOpen(str(car.root))
    held_sub = Sdf.Layer.FindOrOpen(str(sub)) if existing else None

    original = Sdf.Layer.Save
    target = str(sub if failing == "sublayer" else car.root)

    def save(self, *args):
        if self.realPath != target:
            return original(self, *args)
        if how == "raise":
            raise OSError("disk full")
        return False

    monkeypatch.setattr(Sdf.Layer, "Save", save)
    error = OSError if how == "raise" else RuntimeError
    with pytest.raises(error) as err:
        tr.ensure_chassis_prim(car.root)
    if how == "false":
        assert str(err.value).startswith(f"Could not save layer {target};")

    after = _without_lock(files_of(tmp_path))
    if failing == "root" and not existing:
        # the sublayer was saved before the root failed; the root is as it was
        assert after.pop("products/car1/chassis_geometry.usda")
    elif failing == "root":
        assert after.pop("products/car1/chassis_geometry.usda") != before.pop(
            "products/car1/chassis_geometry.usda")
    assert after == _without_lock(before)
    assert _no_stray_copies(tmp_path) == []

    # nothing half-built stays in the process for a later save
    assert not held_root.dirty and list(held_root.subLayerPaths) == sublayer_entries(car.root)
    if held_sub is not None:
        assert not held_sub.dirty
        assert held_sub.ExportToString() == _fresh(sub).ExportToString()

    monkeypatch.setattr(Sdf.Layer, "Save", original)
    result = tr.ensure_chassis_prim(car.root)
    assert result["status"] == ("rewritten" if existing or failing == "root" else "created")
    assert result["z_offset_m"] == (0.7 if existing else 0.1)
    assert sublayer_entries(car.root).count(ENTRY) == 1


@pytest.mark.parametrize("existing", [False, True])
def test_error_while_authoring_leaves_the_sublayer_as_on_disk(tmp_path, monkeypatch, existing):
    car = make_vehicle(tmp_path)
    sub = car.folder / "chassis_geometry.usda"
    if existing:
        tr.ensure_chassis_prim(car.root)
    before = files_of(tmp_path)
    held_sub = Sdf.Layer.FindOrOpen(str(sub)) if existing else None
    real = tr.UsdGeom

    class Xform:
        @staticmethod
        def Define(stage, path):
            if path.endswith("/Wheels"):
                raise RuntimeError("no wheels today")
            return real.Xform.Define(stage, path)

    class Geom:
        pass

    Geom.Xform = Xform
    monkeypatch.setattr(tr, "UsdGeom", Geom)
    with pytest.raises(RuntimeError, match="no wheels today"):
        tr.ensure_chassis_prim(car.root)
    assert _without_lock(files_of(tmp_path)) == _without_lock(before)
    if held_sub is not None:
        assert not held_sub.dirty and held_sub.ExportToString() == _fresh(sub).ExportToString()
    monkeypatch.setattr(tr, "UsdGeom", real)
    assert tr.ensure_chassis_prim(car.root)["status"] == ("rewritten" if existing else "created")


# ---------------------------------------------------------------- the product lock

HOLDER = textwrap.dedent("""
    import fcntl, sys, time
    from pathlib import Path
    from pxr import Sdf
    root, lock, ready, hold = sys.argv[1], sys.argv[2], Path(sys.argv[3]), float(sys.argv[4])
    with open(lock, "a") as fd:
        fcntl.flock(fd, fcntl.LOCK_EX)
        layer = Sdf.Layer.FindOrOpen(root)
        layer.subLayerPaths.insert(0, "./extra.usda")
        assert layer.Save()
        ready.write_text("locked")
        time.sleep(hold)
        Path(str(ready) + ".released").write_text(repr(time.time()))
        fcntl.flock(fd, fcntl.LOCK_UN)
""")


@pytest.mark.parametrize("through_link", [False, True])
def test_waits_for_the_product_lock_and_keeps_the_other_entry(tmp_path, through_link):
    car = make_vehicle(tmp_path)
    Sdf.Layer.CreateNew(str(car.folder / "extra.usda")).Save()
    stale = Sdf.Layer.FindOrOpen(str(car.root))  # this process's copy, soon out of date
    ready = tmp_path / "ready"
    lock = os.path.realpath(car.root) + ".lock"
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(car.root), lock, str(ready), "0.6"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not ready.exists():
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.01)
        path = car.root
        if through_link:
            path = tmp_path / "alias.usda"
            path.symlink_to(car.root)
        result = tr.ensure_chassis_prim(path)
        finished = time.time()
        assert child.wait(timeout=60) == 0, child.communicate()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert result["status"] == "created"
    assert finished >= float((tmp_path / "ready.released").read_text())
    assert sublayer_entries(car.root) == ["./extra.usda"] + car.entries + [ENTRY]
    assert list(stale.subLayerPaths) == sublayer_entries(car.root)


@pytest.mark.parametrize("room", ["for the copy only", "for nothing"])
def test_full_disk_leaves_the_product_as_it_was(small_disk, room):
    car = make_vehicle(small_disk.path, root_attrs={Z: 0.0})
    sub = car.folder / "chassis_geometry.usda"
    tr.ensure_chassis_prim(car.root)
    root = Sdf.Layer.FindOrOpen(str(car.root))
    root.GetPrimAtPath(PRIM).attributes[Z].default = 0.4  # the rebuilt sublayer grows
    root.Save()
    del root
    before = files_of(small_disk.path)

    small_disk.fill(leave=pages_of(sub) if room == "for the copy only" else 0)
    with pytest.raises(RuntimeError):  # the save helper's refusal, or the library's own error
        tr.ensure_chassis_prim(car.root)
    small_disk.release()
    assert {k: v for k, v in files_of(small_disk.path).items() if k != "filler"} == before
    assert _no_stray_copies(small_disk.path) == []

    assert tr.ensure_chassis_prim(car.root)["z_offset_m"] == 0.4
