"""Loading a product and the facade's identity members."""

from __future__ import annotations

import collections
import sys
from pathlib import Path, PurePosixPath

import pytest

from support.usd_product import build_product, sublayer_entries
from torvel_platform.core import api, geometry_cache, product_facade
from torvel_platform.core.api import Torvel, _find_product_usd
from torvel_platform.core.geometry_cache import resolve_product_geometry
from torvel_platform.core.product_facade import ProductFacade

CANONICAL = ["layers/prototype.usda", "layers/design_intent.usda"]


@pytest.fixture
def lookups(monkeypatch):
    """Records the host lookup and geometry calls; the lookup answers from
    ``lookups.answer`` (a path) or raises when it is None."""

    class Calls:
        answer = None
        find: list = []
        geometry: list = []

    calls = Calls()
    calls.find, calls.geometry = [], []

    def find(text):
        calls.find.append(text)
        if calls.answer is None:
            raise LookupError("lookup was called")
        return calls.answer

    monkeypatch.setattr(api, "_find_product_usd", find)
    monkeypatch.setattr(geometry_cache, "resolve_product_geometry", lambda folder: calls.geometry.append(folder))
    return calls


# ---------------------------------------------------------------- load


@pytest.mark.parametrize("fmt", ["usda", "usdc"])
def test_root_file_text_is_used_directly_and_resolved(products, lookups, monkeypatch, fmt):
    product = build_product(products, "ev", root_format=fmt)
    monkeypatch.chdir(products)
    (products / "link").symlink_to(products / "ev", target_is_directory=True)
    facade = ProductFacade.load(f"link/ev.{fmt}")
    assert facade._usd_path == product.root.resolve() and facade._usd_path.is_absolute()
    assert lookups.find == []
    assert lookups.geometry == [product.root.resolve().parent]
    assert facade._vehicle["usd_file"] == str(product.root.resolve())
    assert type(facade) is ProductFacade and list(vars(facade)) == ["_usd_path", "_vehicle"]


@pytest.mark.parametrize("given", ["ev/ev.USDA", "ev/missing.usda", "ev", "{products}/ev", "ev/notes.txt"],
                         ids=["upper-case", "missing-file", "name", "folder", "other-suffix"])
def test_everything_else_goes_to_the_host_lookup_unchanged(products, lookups, monkeypatch, given):
    product = build_product(products, "ev")
    (products / "ev" / "ev.USDA").write_bytes(product.root.read_bytes())
    (products / "ev" / "notes.txt").write_text("x")
    monkeypatch.chdir(products)
    text = given.format(products=products)
    answer = Path("ev") / "ev.usda"  # relative, as a host may return it
    lookups.answer = answer
    facade = ProductFacade.load(text)
    assert lookups.find == [text]
    assert facade._usd_path is answer
    assert lookups.geometry == [Path("ev")]


def test_lookup_error_reaches_the_caller(products, lookups):
    with pytest.raises(LookupError, match="lookup was called"):
        ProductFacade.load("nowhere")
    assert lookups.geometry == []


@pytest.mark.parametrize("value", [Path("x.usda"), PurePosixPath("x.usda"), None, 3, b"x.usda"])
def test_load_refuses_anything_but_text(lookups, value):
    with pytest.raises(TypeError, match=rf"^Argument 'name_or_path' has incorrect type \(expected str, got "
                                        rf"{type(value).__name__}\)$"):
        ProductFacade.load(value)
    assert lookups.find == []


def test_load_refuses_a_text_subclass(lookups):
    class Name(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Name") as info:
        ProductFacade.load(Name("ev"))
    assert "Subclasses of built-in types are refused" in info.value.__notes__[0]


@pytest.mark.parametrize("module", ["torvel_platform.core.api", "torvel_platform.core.geometry_cache"])
def test_a_missing_host_module_fails_every_load(products, monkeypatch, module):
    product = build_product(products, "ev")
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError):
        ProductFacade.load(str(product.root))


@pytest.mark.parametrize("failing", ["geometry", "reader"])
def test_layers_are_reordered_on_disk_even_when_a_later_step_fails(products, monkeypatch, failing):
    product = build_product(products, "ev", layers=("design_intent", "prototype"))
    assert sublayer_entries(product.root) == CANONICAL[::-1]

    def boom(*args):
        raise RuntimeError("later step failed")

    if failing == "geometry":
        monkeypatch.setattr(geometry_cache, "resolve_product_geometry", boom)
    else:
        monkeypatch.setattr(product_facade, "load_product", boom)
    with pytest.raises(RuntimeError, match="later step failed"):
        ProductFacade.load(str(product.root))
    assert sublayer_entries(product.root) == CANONICAL


def test_torvel_load_by_name_gives_a_torvel(products):
    product = build_product(products, "ev", layers=("design_intent", "prototype"))
    (product.folder / "geometry").mkdir()
    (product.folder / "geometry" / "body.stl").write_bytes(b"solid")
    facade = Torvel.load("ev")
    assert type(facade) is Torvel
    assert facade.usd_path == product.root.resolve()
    assert facade.name == "ev" and facade.product_dir == product.folder.resolve()
    assert facade.specs["length_m"] == 4.5 and facade._vehicle["usd_file"] == str(product.root.resolve())
    assert sublayer_entries(product.root) == CANONICAL
    assert [p.name for p in (product.folder / "geometry").iterdir()] == ["body.stl"]


# ---------------------------------------------------------------- host lookup and geometry


@pytest.mark.parametrize("fmt", ["usda", "usdc"])
def test_find_product_usd_by_folder_and_by_name(products, monkeypatch, fmt):
    product = build_product(products, "ev", root_format=fmt)
    assert _find_product_usd("ev") == product.root.resolve()
    assert _find_product_usd(str(product.folder)) == product.root.resolve()
    monkeypatch.chdir(product.folder)
    assert _find_product_usd(".") == product.root.resolve()


def test_find_product_usd_names_the_product_and_the_folder(products):
    (products / "empty").mkdir()
    with pytest.raises(FileNotFoundError) as info:
        _find_product_usd("empty")
    assert "'empty'" in str(info.value) and str(products.resolve() / "empty") in str(info.value)
    with pytest.raises(FileNotFoundError, match="'ghost'"):
        _find_product_usd("ghost")


def test_resolve_product_geometry_lists_sorted_files(tmp_path):
    assert resolve_product_geometry(tmp_path) == []
    (tmp_path / "geometry" / "sub").mkdir(parents=True)
    for leaf in ("wheel.stl", "body.stl"):
        (tmp_path / "geometry" / leaf).write_bytes(b"x")
    assert resolve_product_geometry(tmp_path) == [tmp_path / "geometry" / "body.stl",
                                                  tmp_path / "geometry" / "wheel.stl"]
    assert sorted(p.name for p in (tmp_path / "geometry").iterdir()) == ["body.stl", "sub", "wheel.stl"]


# ---------------------------------------------------------------- identity


def test_constructor_touches_nothing_and_checks_the_product_spec(tmp_path):
    missing = tmp_path / "nowhere" / "ev.usda"
    facade = ProductFacade(missing, {})
    assert facade._usd_path is missing and facade._vehicle == {}
    assert not missing.parent.exists()
    for bad, given in [(None, "NoneType"), (collections.OrderedDict(), "OrderedDict"), ([], "list")]:
        with pytest.raises(TypeError, match=rf"^Argument 'vehicle' has incorrect type \(expected dict, got {given}\)"):
            ProductFacade(missing, bad)


@pytest.mark.parametrize("path, name, identifier", [
    ("/x/products/ev_sedan/ev_sedan.usda", "ev_sedan", "ev_sedan"),
    ("/x/products/roadster/gt/gt.usda", "gt", "roadster:gt"),
    ("/x/products/a/b/c/c.usda", "c", "a:c"),
    ("/home/u/work/ev/ev.usda", "ev", "home:ev"),
    ("/x/products/ev.usda", "ev", "products"),
    ("/x/ev.mk2.usda", "ev.mk2", "x"),
    ("/ev.usda", "ev", ""),
    ("ev/ev.usda", "ev", "ev"),
    ("/x/Products/ev/ev.usda", "ev", "x:ev"),
])
def test_name_and_identifier(path, name, identifier):
    facade = ProductFacade(PurePosixPath(path), {})
    assert facade.name == name
    assert facade._product_identifier() == identifier
    assert facade.usd_path == PurePosixPath(path) and facade.product_dir == PurePosixPath(path).parent


def test_metadata_and_specs():
    vehicle = {"mass": 1800, "_design_keys": {"mass"}}
    facade = Torvel(PurePosixPath("/x/products/roadster/gt/gt.usda"), vehicle)
    meta = facade.metadata("simulate aero")
    assert list(meta.items()) == [("product", "gt"), ("product_id", "roadster:gt"), ("action", "simulate aero")]
    with pytest.raises(TypeError, match=r"^Argument 'action' has incorrect type \(expected str, got NoneType\)$"):
        facade.metadata(None)
    specs = facade.specs
    assert specs == vehicle and specs is not vehicle
    specs["mass"] = 1
    assert facade.specs["mass"] == 1800 and facade._vehicle is vehicle
    assert facade.specs["_design_keys"] is vehicle["_design_keys"]


def test_class_members_in_order_and_of_their_kinds():
    kinds = {
        "__init__": "method", "load": classmethod, "name": property, "specs": property,
        "available_domains": "method", "has_range_competitiveness": property, "targets": property,
        "benchmarks": property, "current": property, "_known_domains": staticmethod,
        "_normalise_domain": classmethod, "_valid_backends_for_domain": classmethod, "set_solver": "method",
        "resolve_dispatch_backend": "method", "simulate": "method", "metadata": "method", "usd_path": property,
        "product_dir": property, "solvers": staticmethod, "diff": "method", "range_competitiveness": "method",
        "_product_identifier": "method", "__repr__": "method",
    }
    members = [k for k in vars(ProductFacade) if k in kinds]
    assert members == list(kinds)
    for member, kind in kinds.items():
        value = vars(ProductFacade)[member]
        if kind == "method":
            assert callable(value) and not isinstance(value, (classmethod, staticmethod, property)), member
        else:
            assert isinstance(value, kind), member
    assert ProductFacade.__bases__ == (object,) and ProductFacade.__module__ == product_facade.__name__
    assert callable(product_facade._kpi_in_domains)
