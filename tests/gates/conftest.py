"""Fixtures of the KPI gate tests.

``registry`` is a scratch solver registry whose solvers are endpoints served by
a loopback HTTP server, so KPI directions and display names come from real
solver contracts. ``product`` joins a plain host class (``targets``, ``name``,
``_vehicle``) with ``GatesMixin``, host class first, as the platform class does.
"""

from __future__ import annotations

import pytest

from torvel_platform.core.kpi_gates import GatesMixin
from support.httpserver import contract_server  # noqa: F401
from support.registry_docs import contract, dump, use_registry


class Registry:
    def __init__(self, tmp_path, http_server, monkeypatch):
        self.server = http_server
        self.user_file = tmp_path / "home" / "solvers-registry.yaml"
        self.user_file.parent.mkdir(parents=True)
        self.entries: dict = {}
        defaults = tmp_path / "solvers-defaults.yaml"
        defaults.write_text(dump({"solvers": {}, "domains": {}}), encoding="utf-8")
        use_registry(monkeypatch.setattr, user=self.user_file, mirror=tmp_path / "home" / "registry-mirror.yaml",
                     defaults=defaults)
        self.user_file.write_text(dump({"solvers": {}}), encoding="utf-8")

    def serve(self, alias: str, domains=("aero",), kpis=None) -> None:
        """Register an endpoint solver whose contract declares ``kpis``."""
        self.server.route(f"/{alias}/solver.yaml",
                          body=dump(contract(alias.upper(), domains=tuple(domains), kpis=kpis or {})))
        self.entries[alias] = {"endpoint": f"{self.server.url}/{alias}"}
        self.user_file.write_text(dump({"solvers": self.entries}), encoding="utf-8")
        use_registry(setattr)


@pytest.fixture
def registry(tmp_path, contract_server, monkeypatch) -> Registry:
    contract_server.routes.clear()
    return Registry(tmp_path, contract_server, monkeypatch)


# The contract of the aerodynamics solver that most gate tests use.
AERO_KPIS = {
    "cd": {"name": "Drag coefficient", "unit": "-", "direction": "minimize"},
    "range": {"name": "Range", "unit": "km", "direction": "maximize"},
    "cl": {"unit": "-", "direction": "neutral"},
    "yaw": {"unit": "deg", "direction": "sideways"},
    "drag": {"unit": "N", "direction": "Minimize"},
}


@pytest.fixture
def aero_registry(registry) -> Registry:
    registry.serve("aero-svc", ("aero",), AERO_KPIS)
    return registry


class Host:
    """What the product facade supplies to the gates."""

    def __init__(self, targets=None, vehicle=None, name="car1"):
        self._targets = targets
        self._vehicle = {} if vehicle is None else vehicle
        self._name = name

    @property
    def targets(self):
        return self._targets

    @property
    def name(self):
        return self._name


class Product(Host, GatesMixin):
    pass


@pytest.fixture
def product(registry):
    """product(targets, vehicle, name) -> an instance of the joined class."""
    return lambda targets=None, vehicle=None, name="car1": Product(targets, vehicle, name)


@pytest.fixture
def host_class(registry):
    """The plain host class, for tests that join it with the mixin themselves."""
    return Host


@pytest.fixture
def directed(registry):
    """A joined class whose direction map is given by the test (and counted);
    the registry (for display names) is an empty scratch one."""

    class Directed(Host, GatesMixin):
        def __init__(self, directions, targets=None, vehicle=None):
            super().__init__(targets, vehicle)
            self.directions = directions
            self.direction_calls = 0

        def _kpi_directions(self):
            self.direction_calls += 1
            if isinstance(self.directions, Exception):
                raise self.directions
            return dict(self.directions)

    return Directed
