"""Products in solver contracts: routing a product to solvers, the product
names, domains and descriptions that the contracts declare."""

from __future__ import annotations

import pytest

from support.case_registry import product, record, solver_records  # noqa: F401
from torvel_platform.core import product_stage, solver


@pytest.fixture
def products_dir(tmp_path, monkeypatch):
    folder = tmp_path / "products"
    folder.mkdir()
    monkeypatch.setenv("TORVEL_PRODUCTS_DIR", str(folder))
    return folder


@pytest.fixture
def product_domains(products_dir, monkeypatch):
    """name -> domain written into the product file; load_product reads it back."""
    domains: dict = {}
    calls: list = []

    def fake_load_product(usda_path):
        calls.append(usda_path)
        name = usda_path.rsplit("/", 1)[-1].removesuffix(".usda")
        return {"domain": domains[name], "usd_file": usda_path}

    monkeypatch.setattr(product_stage, "load_product", fake_load_product, raising=False)

    def add(name, domain):
        (products_dir / name).mkdir()
        (products_dir / name / f"{name}.usda").write_text("#usda 1.0\n")
        domains[name] = domain

    add.calls = calls
    return add


def scoped(name, products_in_scope, domain="aero", declared=None, **extra):
    return record(name, products=declared or {}, domain=domain,
                  scope={"products": products_in_scope, "sub_components": ["body"]}, **extra)


@pytest.fixture
def routed(solver_records):
    solver_records["named"] = scoped("Named", ["sedan"], declared={"sedan": product(domain="aero")})
    solver_records["wild"] = scoped("Wild", ["*"], gpu=True, differentiable=True)
    solver_records["open"] = scoped("Open", [])
    solver_records["mixed"] = scoped("Mixed", ["*", "van"])
    solver_records["other"] = scoped("Other", ["truck"])
    solver_records["thermal"] = scoped("Thermal", ["*"], domain="thermal")
    return solver_records


def aliases(rows):
    return [row["alias"] for row in rows]


def test_product_of_a_domain_gets_named_and_wildcard_solvers_in_order(routed, product_domains):
    product_domains("sedan", "aero")
    rows = solver.get_solvers_for_product("sedan")
    assert aliases(rows) == ["named", "wild", "open"]
    named, wild, _ = rows
    assert list(named) == ["alias", "name", "domain", "kind", "differentiable", "sub_components", "gpu",
                           "description"]
    assert named == {"alias": "named", "name": "Named", "domain": "aero", "kind": "physics",
                     "differentiable": False, "sub_components": ["body"], "gpu": False,
                     "description": "Named solver"}
    assert (wild["domain"], wild["gpu"], wild["differentiable"]) == ("", True, True)
    assert wild["sub_components"] is routed["wild"]["scope"]["sub_components"]


def test_load_product_gets_the_root_file_path_as_text(routed, product_domains, products_dir):
    product_domains("sedan", "aero")
    solver.get_solvers_for_product("sedan")
    assert product_domains.calls == [str(products_dir / "sedan" / "sedan.usda")]


@pytest.mark.parametrize("name, domain, expected", [
    ("van", "aero", ["wild", "open", "mixed"]),   # "*" beside a name matches that name only
    ("van", "", ["mixed"]),                         # no domain: only named scopes
    ("house", "thermal", ["thermal"]),
    ("truck", "aero", ["wild", "open", "other"]),
])
def test_routing_rules(routed, product_domains, name, domain, expected):
    product_domains(name, domain)
    assert aliases(solver.get_solvers_for_product(name)) == expected


def test_missing_product_file_matches_named_scopes_only(routed, product_domains):
    assert aliases(solver.get_solvers_for_product("sedan")) == ["named"]
    assert product_domains.calls == []
    assert solver.get_solvers_for_product("nowhere") == []
    assert solver.get_solvers_for_product("sedan\udce9") == []


def test_thin_record_without_name_fails_when_it_matches(solver_records, product_domains):
    solver_records["thin"] = {"image": "x", "scope": {"products": ["sedan"]}}
    with pytest.raises(KeyError, match="name"):
        solver.get_solvers_for_product("sedan")


@pytest.mark.parametrize("scope", [["sedan"], "sedan", {"products": None}, {"products": "sedan"}],
                         ids=["scope-list", "scope-text", "products-null", "products-text"])
def test_scope_of_the_wrong_shape_counts_as_absent(solver_records, product_domains, scope):
    """A contract's scope is kept as given; one of the wrong shape breaks no product query."""
    solver_records["bad"] = record("Bad", products={"sedan": product(domain="aero")}, scope=scope)
    solver_records["good"] = scoped("Good", ["sedan"], domain="dyn", declared={"sedan": product(domain="dyn")})
    product_domains("sedan", "aero")
    rows = solver.get_solvers_for_product("sedan")
    assert aliases(rows) == ["bad", "good"]    # no scope: matched by the product's own domain
    assert rows[0]["sub_components"] == []
    assert solver.get_available_product_names() == ["sedan"]
    assert solver.get_product_domain("sedan") == "dyn"


def test_available_product_names(solver_records):
    solver_records["a"] = scoped("A", ["b", "a", "*", 7])
    solver_records["b"] = scoped("B", ["a"], declared={"only_declared": product()})
    solver_records["c"] = {"name": "thin"}
    assert solver.get_available_product_names() == ["a", "b"]


def test_product_domain_first_truthy_declaration(solver_records):
    solver_records["string_scope"] = scoped("S", "sedan", declared={"sedan": product(domain="wrong")})
    solver_records["no_domain"] = scoped("N", ["sedan"], declared={"sedan": product(domain=None)})
    solver_records["wild"] = scoped("W", ["*"], declared={"sedan": product(domain="wild")})
    solver_records["first"] = scoped("F", ["sedan"], declared={"sedan": product(domain="aero")})
    solver_records["second"] = scoped("G", ["sedan"], declared={"sedan": product(domain="dyn")})
    assert solver.get_product_domain("sedan") == "aero"
    assert solver.get_product_domain("nowhere") is None


def test_product_domain_that_is_not_text_raises(solver_records):
    solver_records["s"] = scoped("S", ["sedan"], declared={"sedan": product(domain=5)})
    with pytest.raises(TypeError):
        solver.get_product_domain("sedan")


def test_description_prefers_the_domains_default_solver(solver_records):
    # Enriched order: zeta first (the aero default), then alpha.
    solver_records["zeta"] = record("Z", products={"sedan": product(domain="aero", description="from zeta")})
    solver_records["alpha"] = record("A", products={"sedan": product(domain="aero", description="from alpha")})
    assert solver.get_product_description("sedan") == "from zeta"


def test_description_falls_back_to_the_first_alias(solver_records):
    solver_records["zeta"] = record("Z", products={"sedan": {"inputs": {}, "description": "from zeta",
                                                             "domain": None}})
    solver_records["alpha"] = record("A", products={"sedan": {"inputs": {}, "description": 12,
                                                              "domain": None}})
    solver_records["list"] = {"name": "L", "products": ["sedan"]}
    assert solver.get_product_description("sedan") == "12"
    assert solver.get_product_description("van") is None


@pytest.mark.parametrize("fn", [solver.get_solvers_for_product, solver.get_product_domain,
                                solver.get_product_description])
def test_product_name_must_be_text(solver_records, fn):
    with pytest.raises(TypeError, match="product_name"):
        fn(None)


# ---------------------------------------------------------------- real products and contracts

def test_real_product_folders_route_to_real_contracts(reg, tmp_path, monkeypatch):
    """Contracts read out of images through the fake docker; product domains
    read from USD product folders with the product reader."""
    from support.registry_docs import contract
    from support.usd_product import build_product

    products = tmp_path / "products"
    monkeypatch.setenv("TORVEL_PRODUCTS_DIR", str(products))
    build_product(products, "sedan", layers=("design_intent",), layer_attrs={"design_intent": {}},
                  root_attrs={"domain": "aero"})
    build_product(products, "shed", layers=("design_intent",), layer_attrs={"design_intent": {}})

    named = contract("Named", scope={"products": ["sedan", "shed"], "sub_components": ["wing"]},
                     description="named solver")
    named["products"] = {"sedan": {"domain": "aero", "description": "A saloon car"}}
    wild = contract("Wild", scope={"products": ["*"], "sub_components": []}, gpu=True)
    thermal = contract("Thermal", domains=("thermal",), scope={"products": ["*"], "sub_components": []})
    reg.defaults({"named": {"image": "lab/named:1", "tier": "builtin"},
                  "wild": {"image": "lab/wild:1"},
                  "thermal": {"image": "lab/thermal:1"}},
                 domains={"aero": {"status": "active"}})
    reg.images(present=["lab/named:1", "lab/wild:1", "lab/thermal:1"],
               files={"lab/named:1": named, "lab/wild:1": wild, "lab/thermal:1": thermal})

    rows = solver.get_solvers_for_product("sedan")
    assert [(r["alias"], r["domain"], r["gpu"]) for r in rows] == [("named", "aero", False), ("wild", "", True)]
    assert rows[0]["sub_components"] == ["wing"] and rows[0]["description"] == "named solver"
    assert [r["alias"] for r in solver.get_solvers_for_product("shed")] == ["named"]
    assert solver.get_solvers_for_product("nowhere") == []
    assert solver.get_available_product_names() == ["sedan", "shed"]
    assert solver.get_product_domain("sedan") == "aero"
    assert solver.get_product_domain("shed") is None
    assert solver.get_product_description("sedan") == "A saloon car"
