"""Solver selection: domains, the check of a solver choice, the solver a
dispatch resolves, and the class joined with the KPI gates."""

from __future__ import annotations

import pytest

from facade_support import AERO, DYN, DYN_KPIS, contract, scratch_registry, serve
from torvel_platform.core import solver
from torvel_platform.core.api import Torvel
from torvel_platform.core.kpi_gates import GatesMixin
from torvel_platform.core.product_facade import ProductFacade, _kpi_in_domains

OTHER = {"x": AERO}


@pytest.fixture(scope="module")
def ev(tmp_path_factory, contract_server):
    """ev with the solvers of the selection cases, in this registry order
    (one registry for the module: reading the contracts is the slow part)."""
    with pytest.MonkeyPatch.context() as mp:
        yield _selection_product(scratch_registry(tmp_path_factory.mktemp("selection"), mp, contract_server))


def _selection_product(reg):
    serve(reg, "first", {"sedan": AERO})                                  # aero default, not for ev
    serve(reg, "aero_a", {"ev": AERO}, name="Aero A")
    serve(reg, "aero_b", {"sedan": AERO, "van": AERO}, name="Aero B")    # scope: other products
    serve(reg, "cross", {"x": AERO, "ev": DYN}, scope={"products": []}, name="Cross")
    serve(reg, "star", OTHER, scope={"products": ["*"]}, name="Star")
    serve(reg, "open", {"x": AERO, "ev": {"inputs": {}}}, scope={"products": []}, name="Open")
    serve(reg, "nameless", {"sedan": AERO}, name="")
    serve(reg, "dyn", {"ev": DYN}, kpis=DYN_KPIS, name="Dyn")
    serve(reg, "thermo", {"sedan": {"domain": "thermal", "inputs": {}}}, name="Thermo")
    reg.image("img_local", "reg/dyn:1", contract("Local", {"x": DYN}, kpis=DYN_KPIS))
    reg.image("img_away", "reg/away:2", present=False)
    return Torvel(reg.home.parent / "products" / "ev" / "ev.usda", {})


AERO_OPTIONS = "['aero_a', 'aero_b', 'auto', 'cross', 'first', 'nameless', 'open', 'star']"


def test_domains_and_backends(ev):
    assert ev.available_domains() == ["aero", "dynamics"]
    assert ProductFacade._known_domains() == ["aero", "dynamics", "thermal"]
    assert Torvel._valid_backends_for_domain("dynamics") == {"cross", "dyn", "img_local"}
    assert ev._valid_backends_for_domain("cfd") == set()
    assert ev._normalise_domain("Aero") == "Aero"
    assert ev.solvers() == solver.list_domains()


@pytest.mark.parametrize("domain, backend, message", [
    ("aero", "dyn", f"Unknown backend 'dyn' for domain 'aero'. Options: {AERO_OPTIONS}"),
    ("aero", "ghost", f"Unknown backend 'ghost' for domain 'aero'. Options: {AERO_OPTIONS}"),
    ("aero", "img_local", f"Unknown backend 'img_local' for domain 'aero'. Options: {AERO_OPTIONS}\n"
                          "  Solver 'img_local' is registered but declares no 'aero' domain."),
    ("aero", "img_away", f"Unknown backend 'img_away' for domain 'aero'. Options: {AERO_OPTIONS}\n"
                         "  Solver 'img_away' is registered (image reg/away:2) but not available locally "
                         "\u2014 run `torvel pull img_away` first."),
    ("Aero", "aero_a", "Unknown backend 'aero_a' for domain 'Aero'. Options: ['auto']"),
    ("aero", "it's", f"Unknown backend \"it's\" for domain 'aero'. Options: {AERO_OPTIONS}"),
    ("aero", "aero_b", "Aero B is not compatible with 'ev'. Compatible products: sedan, van"),
    ("aero", "nameless", "nameless is not compatible with 'ev'. Compatible products: sedan"),
    ("aero", "cross", "Cross serves 'ev' under domain 'dynamics', not 'aero'."),
], ids=["other-domain", "unregistered", "image-local", "image-absent", "capitalised", "quote", "scope",
        "scope-no-name", "product-domain"])
def test_set_solver_refusals(ev, domain, backend, message):
    with pytest.raises(ValueError) as info:
        ev.set_solver(domain, backend)
    assert str(info.value) == message


@pytest.mark.parametrize("domain, backend", [
    ("aero", "aero_a"), ("aero", "star"), ("aero", "open"), ("dynamics", "cross"), ("dynamics", "dyn"),
    ("aero", "auto"), ("cfd", "auto"),
])
def test_set_solver_selects(ev, domain, backend):
    record = ev.set_solver(domain=domain, backend=backend)
    assert list(record.items()) == [("status", "selected"), ("domain", domain), ("backend", backend),
                                    ("product", "ev")]


def test_set_solver_defaults_to_auto_and_checks_types(ev):
    assert ev.set_solver("thermal")["backend"] == "auto"
    for args, param, given in [((None,), "domain", "NoneType"), (("aero", 3), "backend", "int")]:
        with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type \(expected str, got {given}\)"):
            ev.set_solver(*args)


def test_resolve_dispatch_backend(ev):
    # The product's own solver wins over the domain default ("first").
    assert ev.resolve_dispatch_backend("aero") == "aero_a"
    assert ev.resolve_dispatch_backend("dynamics") == "dyn"
    # No solver of ev in thermal: the domain's default.
    assert ev.resolve_dispatch_backend("thermal") == "thermo"
    with pytest.raises(ValueError, match=r"^No solver found for domain 'cfd'$"):
        ev.resolve_dispatch_backend("cfd")
    with pytest.raises(TypeError, match="Argument 'domain'"):
        ev.resolve_dispatch_backend(b"aero")


def test_resolve_dispatch_backend_follows_the_registry(reg, products):
    serve(reg, "first", {"sedan": AERO})
    serve(reg, "aero_a", {"ev": AERO})
    ev = Torvel(products / "ev" / "ev.usda", {})
    assert ev.resolve_dispatch_backend("aero") == "aero_a"
    reg.remove("aero_a")
    assert ev.resolve_dispatch_backend("aero") == "first"


def test_available_domains_without_solvers(reg, products):
    assert Torvel(products / "ev" / "ev.usda", {}).available_domains() == []


def test_kpi_in_domains(ev):
    assert ev  # the module's registry answers
    assert _kpi_in_domains("cd_min", {"aero"}) is True
    assert _kpi_in_domains("lap_time_nominal", {"thermal", "dynamics"}) is True
    assert _kpi_in_domains("lap_time", {"aero"}) is False
    assert _kpi_in_domains("cd", set()) is False
    with pytest.raises(TypeError, match=r"^Argument 'available' has incorrect type \(expected set, got list\)"):
        _kpi_in_domains("cd", ["aero"])
    with pytest.raises(TypeError, match="expected set, got frozenset"):
        _kpi_in_domains("cd", frozenset({"aero"}))
    with pytest.raises(TypeError, match="Argument 'kpi_key'"):
        _kpi_in_domains(None, {"aero"})


# ---------------------------------------------------------------- the joined class


def test_joined_class_in_either_order(ev):
    spec = {"target_cd": 0.3, "target_cd_tol": 0.01}
    path = ev.usd_path

    class Reversed(GatesMixin, ProductFacade):
        pass

    class Named(Torvel):
        @property
        def name(self):
            return "Named:" + super().name

    torvel, reverse, named = Torvel(path, spec), Reversed(path, spec), Named(path, spec)
    assert [c.__name__ for c in Torvel.__mro__] == ["Torvel", "ProductFacade", "GatesMixin", "object"]
    assert vars(torvel) == vars(reverse) == {"_usd_path": path, "_vehicle": spec}
    # Facade first: its targets and name are the ones the gates read.
    assert (torvel.name, torvel.targets) == ("ev", {"cd": 0.3, "target_cd_tol": 0.01})
    evaluation = torvel.evaluate_gates(results={"aero": {"status": "success", "cd": 0.28}})
    assert [(g["kpi"], g["status"]) for g in evaluation["gates"]] == [("cd", "PASS")]
    assert torvel.assess(results={"aero": {"status": "success", "cd": 0.28}})["product"] == "ev"
    # Mixin first: its placeholders win, the facade's members are still there.
    assert (reverse.name, reverse.targets) == (None, None)
    assert reverse.usd_path == path and reverse.metadata("run")["action"] == "run"
    assert named.name == "Named:ev"
