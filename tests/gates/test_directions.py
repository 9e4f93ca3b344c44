"""The mixin class itself and the KPI direction map from the solver contracts."""

from __future__ import annotations

import inspect
import typing

import pytest

import torvel_platform.core.solver as solver
from torvel_platform.core import kpi_gates
from torvel_platform.core.kpi_gates import GatesMixin


def test_mixin_is_an_ordinary_class_with_placeholders():
    assert GatesMixin.__bases__ == (object,)
    assert GatesMixin.__doc__ == "KPI-driven assessment: evaluate solver results against design intent."
    assert GatesMixin.__annotations__ == {"_vehicle": dict}
    assert "_vehicle" not in vars(GatesMixin)
    members = [k for k in vars(GatesMixin) if not k.startswith("__")]
    assert members == ["targets", "name", "evaluate_gates", "run_gates", "assess", "_kpi_directions"]
    assert isinstance(vars(GatesMixin)["targets"], property)
    bare = GatesMixin()
    assert bare.targets is None and bare.name is None
    with pytest.raises(AttributeError):
        bare.targets = {}
    bare.extra = 1  # state lives in the instance's __dict__
    assert vars(bare) == {"extra": 1}


@pytest.mark.parametrize("member, returns", [("targets", dict), ("name", str)])
def test_placeholders_carry_their_return_annotations(member, returns):
    getter = vars(GatesMixin)[member].fget
    assert getter.__annotations__ == {"return": returns}
    assert typing.get_type_hints(getter) == {"return": returns}
    self_only = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    assert inspect.signature(getter) == inspect.Signature(self_only, return_annotation=returns)
    assert getter.__name__ == member and getter.__qualname__ == f"GatesMixin.{member}"
    assert getter(GatesMixin()) is None


def test_host_first_supplies_targets_and_name(product, host_class):
    p = product({"cd_max": 0.3}, name="car7")
    assert p.targets == {"cd_max": 0.3} and p.name == "car7"

    class MixinFirst(GatesMixin, host_class):
        pass

    wrong = MixinFirst({"cd_max": 0.3}, {"target_cl": 1.0}, "car7")
    assert wrong.targets is None
    assert wrong.evaluate_gates({"aero": {"status": "ok", "cd": 0.2}})["summary"].startswith("Baseline")
    assert wrong.assess() == {"product": None, "overall": "FAIL", "assessment": {}, "recommendations": []}


def test_methods_cooperate_with_super_in_a_joined_class(host_class):
    class Logged(host_class, GatesMixin):
        def evaluate_gates(self, results=None):
            self.calls = getattr(self, "calls", 0) + 1
            return super().evaluate_gates(results)

    p = Logged({"cd_max": 0.3})
    p.run_gates({})
    p.assess(results=None)
    assert p.calls == 2


def test_directions_from_the_registry(aero_registry, product):
    directions = product()._kpi_directions()
    assert directions == {"cd": "minimize", "range": "maximize", "cl": "neutral", "yaw": "sideways",
                          "drag": "Minimize"}
    again = product()._kpi_directions()
    assert again == directions and again is not directions
    directions["cd"] = "maximize"
    assert product()._kpi_directions()["cd"] == "minimize"


def test_the_last_domain_wins_and_null_direction_is_kept(registry, product):
    registry.serve("first", ("aero",), {"cd": {"direction": "minimize"}, "n": {"direction": None}})
    registry.serve("second", ("dyn",), {"cd": {"direction": "maximize"}})
    assert list(solver.get_domain_schemas()) == ["aero", "dyn"]
    assert product()._kpi_directions() == {"cd": "maximize", "n": None}


def test_registry_without_solvers_gives_an_empty_map(registry, product):
    assert product()._kpi_directions() == {}


def test_schema_shapes(monkeypatch, product):
    schemas = {
        "a": {"kpis": {"cd": {"direction": "minimize"}, "note": "text", "count": 3, "cl": {}}},
        "b": {"history_prefix": "x"},
        "c": {"kpis": None},
        "d": {"kpis": {}},
        "e": {"kpis": {"lift": {"unit": "N"}}},
    }
    monkeypatch.setattr(solver, "get_domain_schemas", lambda: schemas)
    assert product()._kpi_directions() == {"cd": "minimize", "cl": "neutral", "lift": "neutral"}


class RegistryDown(RuntimeError):
    pass


@pytest.mark.parametrize("call", ["_kpi_directions", "evaluate_gates", "run_gates", "assess"])
def test_a_failing_registry_reaches_the_caller(monkeypatch, product, call):
    def broken():
        raise RegistryDown("registry unreadable")

    monkeypatch.setattr(solver, "get_domain_schemas", broken)
    p = product({"cd_max": 0.3})
    with pytest.raises(RegistryDown, match="registry unreadable"):
        getattr(p, call)()


def test_a_failing_registry_does_not_matter_without_targets(monkeypatch, product):
    monkeypatch.setattr(solver, "get_domain_schemas", lambda: 1 / 0)
    assert product({}).evaluate_gates({"aero": {"status": "ok", "cd": 1.0}})["summary"].startswith("Baseline")
    assert product(None).run_gates()["gates"] == []


def test_missing_import_reaches_the_caller(monkeypatch, product):
    monkeypatch.delattr(solver, "get_domain_schemas")
    with pytest.raises(ImportError):
        product()._kpi_directions()


def test_module_binds_its_lookups_when_it_loads():
    from torvel_platform import schema

    assert kpi_gates._get_kpi is schema._get_kpi
    assert kpi_gates.get_kpi_display_name is solver.get_kpi_display_name
