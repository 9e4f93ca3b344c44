"""Simulation dispatch with a recording MCP client and a stand-in
``ensure_gateway`` put in place on their modules."""

from __future__ import annotations

import base64
import collections
import sys
import types

import pytest

from facade_support import scratch_registry, serve
from torvel_platform.core.product_facade import ProductFacade
from torvel_platform.mcp import mcp_client

REQUEST_KEYS = ["domain", "product_name", "solver", "nprocs", "case_yaml", "attribution", "geometry"]

CFD_INPUTS = {
    "speed": {"type": "float", "default": 40.0},
    "nprocs": {"type": "int", "default": 2},
    "refine": {"type": "list", "default": [1, 2]},
    "label": {"type": "str"},
    "mesh": {"type": "path"},
    "manoeuvre": {"type": "str"},
}


@pytest.fixture(scope="module")
def registry(tmp_path_factory, contract_server):
    """cfd (first for ev in aero, declares nprocs and a path input), plain
    (aero, declares neither) and dyn (dynamics)."""
    with pytest.MonkeyPatch.context() as mp:
        reg = scratch_registry(tmp_path_factory.mktemp("dispatch"), mp, contract_server)
        serve(reg, "cfd", {"ev": {"domain": "aero", "inputs": CFD_INPUTS}})
        serve(reg, "plain", {"ev": {"domain": "aero", "inputs": {"speed": {"type": "float", "default": 30.0}}}})
        serve(reg, "dyn", {"ev": {"domain": "dynamics", "inputs": {"manoeuvre": {"type": "str"}}}},
              kpis={"lap_time": {"unit": "s"}})
        yield reg


@pytest.fixture
def ev(registry):
    def make(**spec):
        spec.setdefault("_design_keys", set(spec))
        return ProductFacade(registry.home.parent / "products" / "ev" / "ev.usda", spec)

    return make


class Recorder:
    def __init__(self):
        self.events: list = []          # ("gateway",) / ("client", args, kwargs) / ("simulate", items)
        self.gateway_answer: object = {"status": "already_running", "port": 8100}
        self.result: object = {"status": "success", "cd": 0.3}

    @property
    def requests(self):
        return [e[1] for e in self.events if e[0] == "simulate"]


@pytest.fixture
def rec(monkeypatch):
    recorder = Recorder()

    class RecordingClient:
        def __init__(self, *args, **kwargs):
            recorder.events.append(("client", args, kwargs))

        def simulate(self, **kwargs):
            recorder.events.append(("simulate", list(kwargs.items())))
            return recorder.result

    def ensure_gateway():
        recorder.events.append(("gateway",))
        return recorder.gateway_answer

    try:
        import torvel_platform.core.gateway_control as gateway_control
    except ImportError:  # not built in this tree: a stand-in module
        gateway_control = types.ModuleType("torvel_platform.core.gateway_control")
        monkeypatch.setitem(sys.modules, gateway_control.__name__, gateway_control)
    monkeypatch.setattr(gateway_control, "ensure_gateway", ensure_gateway, raising=False)
    monkeypatch.setattr(mcp_client, "SolverMCPClient", RecordingClient)
    return recorder


def test_request_keywords_in_order(ev, rec, tmp_path):
    mesh = tmp_path / "body.stl"
    mesh.write_bytes(b"solid body\n")
    attribution = {"user": "ana", "job": "j-1"}
    facade = ev(speed=35.0, label="\u00dcberfl\u00fcgel \u2603", mass=1800)
    result = facade.simulate("aero", overrides={"mesh": str(mesh)}, attribution=attribution)
    assert result is rec.result
    assert [e[0] for e in rec.events] == ["gateway", "client", "simulate"]
    assert rec.events[1] == ("client", (), {})
    (request,) = rec.requests
    assert [k for k, _ in request] == REQUEST_KEYS
    request = dict(request)
    assert request["domain"] == "aero" and request["product_name"] == "ev" and request["solver"] == "cfd"
    assert request["nprocs"] == 2
    assert request["attribution"] is attribution
    assert request["geometry"] == {"mesh": {"filename": "body.stl",
                                            "content_b64": base64.b64encode(b"solid body\n").decode()}}
    assert request["case_yaml"] == (
        "speed: 35.0\n"
        "nprocs: 2\n"
        "refine:\n"
        "- 1\n"
        "- 2\n"
        'label: "\\xDCberfl\\xFCgel \\u2603"\n'
        "mesh: body.stl\n"  # the file travels in the payload; the case names it
        "template: ev\n"
        "solver_case_template: ev\n"
    )


@pytest.mark.parametrize("kwargs", [{}, {"solver": None}, {"solver": ""}, {"solver": "auto"}],
                         ids=["omitted", "none", "empty", "auto"])
def test_solver_resolved_without_set_solver(ev, rec, monkeypatch, kwargs):
    calls = []
    monkeypatch.setattr(ProductFacade, "set_solver", lambda self, **kw: calls.append(kw), raising=True)
    ev().simulate("aero", **kwargs)
    assert calls == []
    assert dict(rec.requests[0])["solver"] == "cfd"


def test_named_solver_is_checked_and_used(ev, rec, monkeypatch):
    seen = []
    original = ProductFacade.set_solver

    def spy(self, *args, **kwargs):
        seen.append((args, kwargs))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(ProductFacade, "set_solver", spy)
    ev().simulate(domain="aero", solver="plain")
    assert seen == [((), {"domain": "aero", "backend": "plain"})]
    request = dict(rec.requests[0])
    assert (request["solver"], request["nprocs"], request["geometry"]) == ("plain", None, {})
    assert request["case_yaml"] == "speed: 30.0\ntemplate: ev\nsolver_case_template: ev\n"


def test_refused_solver_stops_before_anything(ev, rec, capsys):
    overrides = {"speed": 50.0}
    with pytest.raises(ValueError, match=r"^Unknown backend 'dyn' for domain 'aero'\. Options: "
                                         r"\['auto', 'cfd', 'plain'\]$"):
        ev().simulate("aero", solver="dyn", overrides=overrides, nprocs=4, manoeuvre="skidpad")
    assert rec.events == []
    assert overrides == {"speed": 50.0}
    assert capsys.readouterr() == ("", "")
    with pytest.raises(ValueError, match="^No solver found for domain 'thermal'$"):
        ev().simulate("thermal", overrides=overrides, nprocs=4)
    assert rec.events == [] and overrides == {"speed": 50.0}


def test_caller_overrides_take_nprocs_and_manoeuvre(ev, rec):
    overrides = {"speed": 50.0}
    ev().simulate("aero", overrides=overrides, nprocs=4, manoeuvre="skidpad")
    assert overrides == {"speed": 50.0, "nprocs": 4, "manoeuvre": "skidpad"}
    request = dict(rec.requests[0])
    assert request["nprocs"] == 4
    assert request["case_yaml"].startswith("speed: 50.0\nnprocs: 4\nrefine:\n- 1\n- 2\nmanoeuvre: skidpad\n")


@pytest.mark.parametrize("given", [None, {}], ids=["none", "empty"])
def test_no_or_empty_overrides_are_left_untouched(ev, rec, given):
    ev().simulate("aero", overrides=given, nprocs=4, manoeuvre="skidpad")
    if given is not None:
        assert given == {}
    assert "manoeuvre: skidpad\n" in dict(rec.requests[0])["case_yaml"]


@pytest.mark.parametrize("nprocs, manoeuvre, stored", [
    (0, "", {"nprocs": 0}),
    (None, 0, {}),
    (None, False, {}),
    (3, "lap", {"nprocs": 3, "manoeuvre": "lap"}),
])
def test_which_values_reach_the_overrides(ev, rec, nprocs, manoeuvre, stored):
    overrides = {"label": "x"}
    ev().simulate("aero", overrides=overrides, nprocs=nprocs, manoeuvre=manoeuvre)
    assert overrides == {"label": "x", **stored}


@pytest.mark.parametrize("solver, spec, nprocs, expected", [
    ("plain", {}, None, None),
    ("plain", {}, 6, 6),
    ("cfd", {}, None, 2),
    ("cfd", {"nprocs": 8}, None, 8),
    ("cfd", {"nprocs": 8}, 6, 6),
], ids=["undeclared-none", "undeclared-caller", "declared-default", "declared-product", "declared-caller"])
def test_request_nprocs(ev, rec, solver, spec, nprocs, expected):
    ev(**spec).simulate("aero", solver=solver, nprocs=nprocs)
    assert dict(rec.requests[0])["nprocs"] == expected


def test_same_case_gives_the_same_text(ev, rec):
    facade = ev(label="\u00e9t\u00e9")
    facade.simulate("aero")
    facade.simulate("aero", solver="cfd")
    first, second = (dict(r)["case_yaml"] for r in rec.requests)
    assert first == second and 'label: "\\xE9t\\xE9"\n' in first


@pytest.mark.parametrize("result", [None, {"status": "error", "error": "solver crashed"}])
def test_result_returned_as_it_comes(ev, rec, result):
    rec.result = result
    assert ev().simulate("aero") is result


@pytest.mark.parametrize("result, given", [([1], "list"), ("ok", "str"),
                                           (collections.OrderedDict(status="success"), "OrderedDict")])
def test_result_that_is_not_a_dict_is_refused(ev, rec, result, given):
    rec.result = result
    with pytest.raises(TypeError, match=rf"returned {given} for the simulation result \(expected dict or None\)"):
        ev().simulate("aero")


def test_unknown_keywords_are_ignored(ev, rec):
    ev().simulate("aero", nprocss=9, overridez={"speed": 1.0})
    request = dict(rec.requests[0])
    assert request["nprocs"] == 2 and "speed: 40.0\n" in request["case_yaml"]


@pytest.mark.parametrize("args, kwargs, message", [
    ((None,), {}, r"^Argument 'domain' has incorrect type \(expected str, got NoneType\)$"),
    (("aero",), {"solver": 3}, r"^Argument 'solver' has incorrect type \(expected str, got int\)"),
    (("aero",), {"overrides": [("speed", 1)]}, r"^Argument 'overrides' has incorrect type \(expected dict, got list\)"),
    (("aero",), {"attribution": "ana"}, r"^Argument 'attribution' has incorrect type \(expected dict, got str\)"),
])
def test_wrong_argument_types_stop_before_anything(ev, rec, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        ev().simulate(*args, **kwargs)
    assert rec.events == []


def test_missing_file_input_fails_after_the_gateway(ev, rec, tmp_path):
    with pytest.raises(FileNotFoundError, match="^Input 'mesh' names '.*gone.stl', which is not a file$"):
        ev().simulate("aero", overrides={"mesh": str(tmp_path / "gone.stl")})
    assert [e[0] for e in rec.events] == ["gateway"]


@pytest.mark.parametrize("answer", [
    {"status": "started", "port": 8100, "pid": 42, "log": "/x/gateway.log"},
    {"status": "already_running", "port": 8100},
    None,
])
def test_dispatch_goes_on_whatever_else_the_gateway_reports(ev, rec, answer):
    rec.gateway_answer = answer
    assert ev().simulate("aero") == {"status": "success", "cd": 0.3}


def test_unusable_gateway_gets_no_run(ev, rec, tmp_path):
    """Another account's gateway (or one that could not start): nothing of the
    run leaves, the caller's mapping is not written and no file is read."""
    rec.gateway_answer = {"status": "error", "error": "Port 8100 is held by a gateway of user 'bob'"}
    overrides = {"mesh": str(tmp_path / "gone.stl")}
    with pytest.raises(RuntimeError, match=r"^Port 8100 is held by a gateway of user 'bob'$"):
        ev().simulate("aero", overrides=overrides, nprocs=4, manoeuvre="skidpad",
                      attribution={"user": "ana"})
    assert rec.events == [("gateway",)]
    assert overrides == {"mesh": str(tmp_path / "gone.stl")}


@pytest.mark.parametrize("module", ["torvel_platform.mcp.mcp_client", "torvel_platform.core.gateway_control"])
def test_missing_host_module_fails_before_the_gateway(ev, rec, monkeypatch, module):
    overrides = {"speed": 1.0}
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError):
        ev().simulate("aero", overrides=overrides, nprocs=2)
    assert rec.events == [] and overrides == {"speed": 1.0}


@pytest.mark.parametrize("bind", ["0.0.0.0", "192.0.2.7", "gw.example"])
def test_client_sends_the_run_to_the_loopback_gateway_whatever_the_bind_address(monkeypatch, bind):
    """The gateway is found, checked and started on 127.0.0.1; the run must go
    to that same gateway, not to the address it was told to bind."""
    from torvel_platform.core.gateway_config import gateway_config

    monkeypatch.setenv("TORVEL_GATEWAY_HOST", bind)
    monkeypatch.setenv("TORVEL_GATEWAY_PORT", "8123")
    gateway_config.cache_clear()
    try:
        assert mcp_client.SolverMCPClient().url == "http://127.0.0.1:8123/mcp/"
    finally:
        gateway_config.cache_clear()
