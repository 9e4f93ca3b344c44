"""The body STL named by the default prim's cadGeometry asset path, and the
patch list built from it."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from pxr import Sdf, Usd

from torvel_platform.viz import trajectory as tr
from support.chassis_product import write_stl
from support.usd_product import build_product, typed


def _asset(text):
    return typed(Sdf.AssetPath(text), "Asset")


def _product(tmp_path, cad=None, *, in_layer=False, default_prim=True):
    attrs = {} if cad is None else {"cadGeometry": cad}
    return build_product(tmp_path / "products", "car1", layers=("prototype",),
                         layer_attrs={"prototype": attrs if in_layer else {}},
                         root_attrs={} if in_layer else attrs, default_prim=default_prim)


def _resolve(product, usda_path=None):
    stage = Usd.Stage.Open(str(product.root))
    path = product.root if usda_path is None else usda_path
    return tr._resolve_body_stl(stage, path), tr._resolve_patch_stls(stage=stage, usda_path=path)


# (authored value, files to make relative to the product folder, where the
# authoring goes, expected result relative to the product folder or None)
CASES = {
    "beside the root": (_asset("body.stl"), ["body.stl"], False, "body.stl"),
    "sibling folder": (_asset("../meshes/body.stl"), ["../meshes/body.stl"], False, "../meshes/body.stl"),
    "upper-case suffix": (_asset("body.STL"), ["body.STL"], False, None),
    "other suffix": (_asset("body.obj"), ["body.obj"], False, None),
    "empty asset": (_asset(""), [], False, None),
    "file missing": (_asset("body.stl"), [], False, None),
    "folder named body.stl": (_asset("body.stl"), ["body.stl/"], False, "body.stl"),
    # authored in layers/prototype.usda; the resolver looks beside that layer
    "resolver finds it beside the sublayer": (_asset("body.stl"), ["body.stl", "layers/body.stl"], True,
                                              "layers/body.stl"),
    # "./" keeps the resolver beside the sublayer; the authored path is then
    # anchored at the root's folder
    "anchored at the root folder": (_asset("./body.stl"), ["body.stl"], True, "body.stl"),
    "relative, missing everywhere": (_asset("./parts/body.stl"), [], True, None),
    "JSON text": ('{"body": {"origin": [1, 2]}}', [], False, None),
    "text naming an stl": ("body.stl", ["body.stl"], False, None),
    "token": (typed("body.stl", "Token"), ["body.stl"], False, None),
    "asset array": (typed([Sdf.AssetPath("body.stl")], "AssetArray"), ["body.stl"], False, None),
    "number": (2.0, [], False, None),
    "declared without value": (typed(None, "Asset"), ["body.stl"], False, None),
    "no attribute": (None, ["body.stl"], False, None),
}


@pytest.mark.parametrize("case", list(CASES))
def test_body_stl_from_cad_geometry(tmp_path, case):
    cad, files, in_layer, expected = CASES[case]
    product = _product(tmp_path, cad, in_layer=in_layer)
    for name in files:
        target = product.folder / name
        if name.endswith("/"):
            target.mkdir(parents=True)
        else:
            write_stl(target)
    body, patches = _resolve(product)
    if expected is None:
        assert body is None and patches == []
    else:
        want = (product.folder / expected).resolve()
        assert isinstance(body, Path) and body.is_absolute()
        assert body == want
        assert patches == [("body", want)] and type(patches[0]) is tuple


def test_relative_path_is_made_absolute_with_links_resolved(tmp_path, monkeypatch):
    # authored in the sublayer, so the resolver (looking beside the sublayer)
    # does not find it and the authored path is anchored at the root's folder
    product = _product(tmp_path, _asset("./link/body.stl"), in_layer=True)
    real = write_stl(tmp_path / "real" / "body.stl")
    (product.folder / "link").symlink_to(real.parent)
    body, _ = _resolve(product)
    assert body == real

    # a relative root path is taken against the current working folder
    monkeypatch.chdir(product.folder.parent)
    body, patches = _resolve(product, Path("car1") / "car1.usda")
    assert body == real and patches == [("body", real)]


def test_absolute_path_is_kept_as_written(tmp_path):
    real = write_stl(tmp_path / "real" / "body.stl")
    os.symlink(real.parent, tmp_path / "link")
    written = str(tmp_path / "link" / "body.stl")
    product = _product(tmp_path, _asset(written))
    body, patches = _resolve(product, str(product.root))
    assert str(body) == written and body != real
    assert patches == [("body", Path(written))]


def test_without_default_prim(tmp_path):
    product = _product(tmp_path, _asset("body.stl"), default_prim=False)
    write_stl(product.folder / "body.stl")
    assert _resolve(product) == (None, [])


def test_patch_list_calls_the_body_lookup_of_the_module(tmp_path, monkeypatch):
    product = _product(tmp_path, _asset("body.stl"))
    calls = []
    monkeypatch.setattr(tr, "_resolve_body_stl", lambda stage, path: calls.append(path) or Path("/x.stl"))
    stage = Usd.Stage.Open(str(product.root))
    assert tr._resolve_patch_stls(stage, product.root) == [("body", Path("/x.stl"))]
    assert calls == [product.root]


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((1, 2, 3), {}), ((1,), {"path": 2})])
def test_argument_count(args, kwargs):
    for fn in (tr._resolve_body_stl, tr._resolve_patch_stls):
        with pytest.raises(TypeError):
            fn(*args, **kwargs)
