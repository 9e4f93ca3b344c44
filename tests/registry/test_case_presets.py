"""Scenario test presets: applicability, a solver's tests, the catalogue and
resolution into validated input values."""

from __future__ import annotations

import pytest

from support.case_registry import product, record, solver_records, spec  # noqa: F401
from torvel_platform.core import solver


def test_entry(products=None, **parameters):
    return {"description": "d", "parameters": parameters, "products": products or []}


test_entry.__test__ = False


@pytest.fixture
def multi(solver_records):
    """A solver with products sedan (aero) and house (thermal)."""
    solver_records["multi"] = record("Multi", products={
        "sedan": product({"iterations": spec("int", min=1), "relax": spec("float", max=1.0),
                          "flag": spec("bool"), "label": spec("str"), "mesh": spec("path")},
                         domain="aero"),
        "house": product({"iterations": spec("int")}, domain="thermal"),
    }, tests={
        "quick": test_entry(iterations=500, relax=0.7),
        "heat": test_entry(["house"], iterations=10),
        "zeta": test_entry(["sedan"]),
        "alpha": test_entry(["sedan"], flag=True, label=True),
    })
    return solver_records["multi"]


@pytest.mark.parametrize("products, product_name, expected", [
    ([], "sedan", True),
    (None, "van", True),
    ([], "", True),
    (["sedan"], "sedan", True),
    (["sedan"], "van", False),
    (["sedan"], "", True),
    (["sedan"], "Sedan", False),
])
def test_applies_to(products, product_name, expected):
    assert solver.test_applies_to({"products": products}, product_name) is expected


def test_applies_to_argument_types():
    with pytest.raises(TypeError, match="tcfg"):
        solver.test_applies_to(["products"], "sedan")
    with pytest.raises(TypeError, match="product_name"):
        solver.test_applies_to({}, None)


def test_solver_tests_per_product(multi):
    assert solver.get_solver_tests("multi") is multi["tests"]
    assert list(solver.get_solver_tests("multi", "sedan")) == ["quick", "zeta", "alpha"]
    assert list(solver.get_solver_tests("multi", "van")) == ["quick"]
    assert solver.get_solver_tests("nope") == {}


@pytest.mark.parametrize("tests", [None, [], "quick"])
def test_absent_or_malformed_tests_section(solver_records, tests):
    solver_records["s"] = record(tests=None) | {"tests": tests}
    assert solver.get_solver_tests("s") == {} and solver.get_solver_tests("s", "p") == {}


def test_catalogue_has_one_row_per_domain_sorted(solver_records, multi):
    solver_records["nodomain"] = record("Bare", products={"thing": product(domain=None)}, domain="unknown",
                                        tests={"only": {"description": "", "parameters": {}, "products": []}})
    solver_records["plain"] = {"name": "plain", "tests": {"x": test_entry()}}    # thin record, no domain
    solver_records["empty"] = {}

    rows = solver.tests_catalog()

    assert [(r["domain"], r["solver"], r["test"]) for r in rows] == [
        ("", "plain", "x"),
        ("aero", "multi", "alpha"),
        ("aero", "multi", "quick"),
        ("aero", "multi", "zeta"),
        ("thermal", "multi", "heat"),
        ("thermal", "multi", "quick"),
        ("unknown", "nodomain", "only"),
    ]
    quick = [r for r in rows if r["test"] == "quick"]
    assert list(quick[0]) == ["domain", "solver", "test", "description", "parameters", "products"]
    assert quick[0]["parameters"] is quick[1]["parameters"] is multi["tests"]["quick"]["parameters"]
    only = rows[-1]
    assert only["parameters"] == {} and only["products"] == [] and only["description"] == ""


@pytest.mark.parametrize("test_name, product_name, expected", [
    ("quick", "sedan", ({"iterations": 500, "relax": 0.7}, None)),
    ("zeta", "sedan", ({}, None)),
    ("alpha", "sedan", ({"flag": True, "label": "true"}, None)),
    ("nosuch", "sedan", (None, "Unknown test 'nosuch' for solver 'multi'. Available: alpha, quick, zeta")),
    ("nosuch", "", (None, "Unknown test 'nosuch' for solver 'multi'. Available: alpha, heat, quick, zeta")),
    ("heat", "sedan", (None, "Test 'heat' is not declared for product 'sedan' by solver 'multi'. "
                             "Available for this product: alpha, quick, zeta")),
    ("heat", "house", ({"iterations": 10}, None)),
    ("heat", "v\udce9", (None, "Test 'heat' is not declared for product 'v\udce9' by solver 'multi'. "
                               "Available for this product: quick")),
    ("quick", "house", (None, "Test 'quick' for solver 'multi': Unknown parameter 'relax' for solver "
                              "'multi'. Available: iterations")),
    ("quick", "van", (None, "Test 'quick' for solver 'multi': Solver 'multi' declares no inputs — cannot "
                            "use --override")),
])
def test_resolve_preset(multi, test_name, product_name, expected):
    preset, message = solver.resolve_test_preset("multi", test_name, product_name)
    assert (preset, message) == expected
    if preset:
        assert list(preset) == list(expected[0])


def test_not_declared_for_a_product_without_applicable_tests(solver_records):
    solver_records["s"] = record(tests={"only": test_entry(["sedan"])})
    assert solver.resolve_test_preset("s", "only", "van") == (
        None, "Test 'only' is not declared for product 'van' by solver 's'. Available for this product: "
              "(none declared)")


@pytest.mark.parametrize("parameters, message", [
    ({"iterations": 500.0}, "Parameter 'iterations' expects type 'int', got '500.0'"),
    ({"iterations": 0}, "Parameter 'iterations' must be >= 1 (got 0)"),
    ({"relax": 1e-05}, None),
    ({"iterations": True}, "Parameter 'iterations' expects type 'int', got 'true'"),
    ({"relax": 2}, "Parameter 'relax' must be <= 1.0 (got 2.0)"),
    ({"mesh": "missing.stl"}, "Parameter 'mesh' expects a file path, got 'missing.stl' (no such file)"),
    ({"label": None}, None),
])
def test_preset_values_are_validated_like_overrides(solver_records, multi, parameters, message):
    multi["tests"]["t"] = test_entry(**parameters)
    preset, got = solver.resolve_test_preset("multi", "t", "sedan")
    if message is None:
        assert got is None
        assert preset == {k: ("None" if v is None else v) for k, v in parameters.items()}
    else:
        assert (preset, got) == (None, f"Test 't' for solver 'multi': {message}")


def test_malformed_parameters_and_unknown_solver(solver_records, multi):
    multi["tests"]["bad"] = {"description": "", "parameters": [1, 2], "products": []}
    assert solver.resolve_test_preset("multi", "bad") == (
        None, "Test 'bad' for solver 'multi' has malformed parameters")
    assert solver.resolve_test_preset("nope", "quick", "sedan") == (
        None, "Unknown test 'quick' for solver 'nope'. Available: (none declared)")


def test_path_preset_resolves_against_the_working_folder(multi, tmp_path, monkeypatch):
    (tmp_path / "car.stl").write_bytes(b"x")
    monkeypatch.chdir(tmp_path)
    multi["tests"]["mesh"] = test_entry(mesh="car.stl")
    assert solver.resolve_test_preset("multi", "mesh", "sedan") == ({"mesh": str(tmp_path / "car.stl")}, None)


@pytest.mark.parametrize("named", ["~/id_ed25519", "{outside}", "../id_ed25519", "escape.stl"])
def test_path_preset_outside_the_working_folder_is_refused(multi, tmp_path, monkeypatch, named):
    """A contract's test cannot make a run send a file from outside the working folder."""
    home, work = tmp_path / "home", tmp_path / "home" / "work"
    work.mkdir(parents=True)
    (home / "id_ed25519").write_bytes(b"PRIVATE")
    (work / "escape.stl").symlink_to(home / "id_ed25519")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    named = named.format(outside=home / "id_ed25519")
    multi["tests"]["leak"] = test_entry(mesh=named)
    assert solver.resolve_test_preset("multi", "leak", "sedan") == (
        None, f"Test 'leak' for solver 'multi': Parameter 'mesh' names '{named}', which lies outside the working "
              "folder: a file that a solver's test names must lie in the working folder (pass it as an override "
              "to use it)")
