"""The aero tools on the real platform class: a product built with the USD
builder, endpoint solvers on a loopback HTTP server registered in a scratch
user registry, runs dispatched through the real gateway process, and one
agent session that uses all three tools through a real chat client."""

from __future__ import annotations

import json

import pytest
import yaml

import torvel_platform.core.solver as solver
from support.chat_servers import chat_servers, ollama_server  # noqa: F401
from support.gateway import start_gateway
from support.httpserver import Response, serving
from support.registry_docs import dump, use_registry
from support.usd_product import build_product
from torvel_platform.agent_tools import aero
from torvel_platform.core import gateway_control
from torvel_platform.core.agent import AgentContext, run_agent
from torvel_platform.llm.config import LLMConfig
from torvel_platform.llm.ollama_client import OllamaClient

RULE = "=" * 60
KPIS = {"cd": {"unit": "-", "direction": "minimize", "name": "Drag coefficient"},
        "cl": {"unit": "-", "direction": "neutral"}}


def contract(name, inputs, tests=None, **extra) -> dict:
    doc = {"name": name, "version": "1.0", "kpis": KPIS,
           "products": {"sedan": {"domain": "aero", "inputs": inputs}},
           "scope": {"products": ["sedan"]}}
    if tests:
        doc["tests"] = tests
    doc.update(extra)
    return doc


LBM = contract("Lattice CFD", {
    "iterations": {"type": "int", "default": 3000, "min": 100, "max": 5000},
    "speed": {"type": "float", "default": 30.0},
}, tests={
    "quick": {"description": "short run", "parameters": {"iterations": 500, "speed": 25.0}},
    "coupe_only": {"description": "other body", "parameters": {"iterations": 200}, "products": ["coupe"]},
}, gpu=True, kind="physics")
SUR = contract("Surrogate CFD", {"speed": {"type": "float", "default": 30.0}}, kind="ml")


class Site:
    """The solver services, what they were sent, and what they answer."""

    def __init__(self, server, products):
        self.server = server
        self.products = products
        self.runs: dict[str, list] = {"lbm": [], "sur": []}
        self.answers: dict[str, Response] = {}

    def answer(self, alias, result: dict, http_status: int = 200):
        self.answers[alias] = Response(http_status, result)

    def handler(self, alias):
        def run(req):
            self.runs[alias].append(req.json())
            return self.answers[alias]
        return run

    def cases(self, alias) -> list[dict]:
        return [yaml.safe_load(body["case_yaml"]) for body in self.runs[alias]]


@pytest.fixture(scope="module")
def shared_site(tmp_path_factory, http_server_module):
    """One site for the module: the registry, the product and the gateway
    process (stopped at teardown, even when a test failed)."""
    from torvel_platform.core.gateway_config import gateway_config

    root = tmp_path_factory.mktemp("aero-site")
    home, products, work = root / "home", root / "products", root / "work"
    for folder in (home, products, work):
        folder.mkdir()
    defaults = root / "solvers-defaults.yaml"
    defaults.write_text(dump({"solvers": {}, "domains": {}}), encoding="utf-8")
    registry = {"solvers": {}}
    s = Site(http_server_module, products)
    for alias, doc in (("lbm", LBM), ("sur", SUR)):
        http_server_module.route(f"/{alias}/solver.yaml", body=dump(doc))
        http_server_module.route(f"/{alias}/run", s.handler(alias), method="POST")
        registry["solvers"][alias] = {"endpoint": f"{http_server_module.url}/{alias}"}
    (home / "solvers-registry.yaml").write_text(dump(registry), encoding="utf-8")
    build_product(
        products, "sedan", layers=("prototype", "design_intent"),
        layer_attrs={"design_intent": {
            "torvel:product:mass": 1800, "torvel:product:frontal_area": 2.2,
            "torvel:target:cd": 0.28, "torvel:target:cd_max": 0.3, "torvel:target:cl_max": 0.02,
        }},
        root_attrs={"domain": "aero"},
        competitors={
            "Rival": {"torvel:current:cd": 0.3, "torvel:product:reference_area_m2": 2.3,
                      "torvel:product:mass": 2000},
            "Slick": {"torvel:current:cd": 0.24, "torvel:product:reference_area_m2": 2.1,
                      "torvel:product:mass": 1700},
        },
    )

    with pytest.MonkeyPatch.context() as mp:
        # The host side reads the same registry and products as the gateway,
        # and knows the gateway's home as its own.
        mp.setenv("TORVEL_PRODUCTS_DIR", str(products))
        mp.setattr(solver, "_REGISTRY_FILE", home / "solvers-registry.yaml")
        mp.setattr(solver, "_MIRROR_FILE", home / "registry-mirror.yaml")
        mp.setattr(solver, "_DEFAULTS_FILE", defaults)
        mp.setattr(gateway_control, "TORVEL_HOME", home)
        gateway = start_gateway(log_dir=root / "logs", env={
            "TORVEL_HOME": str(home), "TORVEL_PRODUCTS_DIR": str(products), "TORVEL_WORK_ROOT": str(work)})
        try:
            mp.setenv("TORVEL_GATEWAY_PORT", str(gateway.port))
            gateway_config.cache_clear()
            s.gateway = gateway
            yield s
        finally:
            gateway.stop()
            gateway_config.cache_clear()


@pytest.fixture(scope="module")
def http_server_module():
    yield from serving()


@pytest.fixture
def site(shared_site, monkeypatch):
    """The module's site with its records cleared and the registry read anew."""
    for runs in shared_site.runs.values():
        runs.clear()
    shared_site.answers.clear()
    use_registry(monkeypatch.setattr)
    monkeypatch.setattr(gateway_control, "_GATEWAY_VERSION_CHECKED", False)
    return shared_site


@pytest.fixture
def session(site):
    """(context, tool table) for the real platform object of the product."""
    from torvel_platform.core.api import Torvel

    platform = Torvel.load("sedan")
    rows = [row for row in solver.get_solvers_for_product("sedan") if row["domain"] == "aero"]
    ctx = AgentContext(platform=platform, vname="Sedan", vehicle={}, llm=None)
    return ctx, aero.register(ctx, rows)


SUMMARY = ("SIMULATION COMPLETE (solver: lbm):\n  Cd = 0.270000\n  Cl = 0.050000\n  CmPitch = 0.012500\n"
           "  Converged = True\n  Timesteps run = 500\n  Wall time = 12.3s\n")
GATES = "Sedan GATE RESULTS:\n  PASS: cd\n  FAIL: cl\n\nOverall: GATES FAILED"
RANGE = "\n".join([
    RULE,
    "Sedan RANGE COMPETITIVENESS ANALYSIS",
    RULE,
    "Assumptions: 100.0 kWh battery, 120 km/h highway cruise, Crr=0.009, aux=0.7 kW",
    "",
    "Sedan:",
    "   Cd = 0.2700 | Aref = 2.2 m\u00b2 | CdA = 0.594 m\u00b2",
    "   Mass = 1800 kg",
    "   Est. highway range = 527 km",
    "",
    "COMPETITOR COMPARISON:",
    "   Rival: Cd=0.3, CdA=0.690 m\u00b2, range=448 km (\u0394 +79 km vs Sedan)",
    "   Slick: Cd=0.24, CdA=0.504 m\u00b2, range=580 km (\u0394 -53 km vs Sedan)",
    "",
    "RANGE IMPACT SENSITIVITY:",
    "   Every 0.01 Cd reduction = ~13.9 km extra range",
    "   Target Cd (0.28) would give: 514 km range",
    "",
    "   CdA segment position: competitive within segment",
    "",
    RULE,
])
RESULT = {"status": "success", "cd": 0.27, "cl": 0.05, "cm_pitch": 0.0125, "converged": True,
          "timesteps_run": 500, "wall_clock_seconds": 12.34}


def test_one_agent_session_runs_all_three_tools(site, session, ollama_server, capsys):
    ctx, table = session
    site.answer("lbm", RESULT)
    ollama_server.chat_replies += [
        {"role": "assistant", "content": "Running a quick lattice run.",
         "tool_calls": [{"function": {"name": "run_simulation", "arguments": {"solver": "lbm", "steps": 500}}}]},
        {"role": "assistant", "content": "",
         "tool_calls": [{"function": {"name": "assess_aerodynamic_targets", "arguments": {}}},
                        {"function": {"name": "get_range_competitiveness", "arguments": {}}}]},
        {"role": "assistant", "content": "<think>sum up</think>\nCd 0.27 passes; cl fails its bound."},
    ]
    ctx.llm = OllamaClient(LLMConfig(model="llama3", base_url=ollama_server.url))
    names = list(table)

    answer = run_agent(ctx, "Aero", "You are an aerodynamicist.", "Run a 500-step check.", table, names)

    assert answer == "Cd 0.27 passes; cl fails its bound."
    first, second, third = ollama_server.bodies("POST", "/api/chat")
    assert first["tools"] == [table[n]["schema"] for n in names]
    assert [t["content"] for t in third["messages"] if t["role"] == "tool"] == [SUMMARY, GATES, RANGE]
    assert capsys.readouterr().out.split("\n")[:5] == [
        "", "   Aero:", "   Running a quick lattice run.", '   run_simulation({"solver":"lbm","steps":500})',
        "   -> SIMULATION COMPLETE (solver: lbm):"]

    # The run went through the gateway to the service with the step count in
    # the case; its result, with the gateway's additions, is the context's.
    (body,) = site.runs["lbm"]
    assert body["product_name"] == "sedan" and body["domain"] == "aero"
    assert site.cases("lbm")[0]["iterations"] == 500
    assert ctx.last_aero_result["solver"] == "lbm" and "provenance" in ctx.last_aero_result
    assert ctx.last_aero_result["cd"] == 0.27


def test_schemas_offer_the_registered_solvers(session):
    _, table = session
    function = table["run_simulation"]["schema"]["function"]
    assert function["description"] == (
        "Run CFD simulation. Choose solver based on the brief: 'lbm' for Lattice CFD (fast GPU); "
        "'sur' for Surrogate CFD (instant surrogate). Returns Cd, Cl, CmPitch, convergence, and timing.")
    assert function["parameters"]["properties"]["solver"] == {
        "type": "string", "enum": ["lbm", "sur"],
        "description": ("Solver backend: 'lbm'=Lattice CFD (GPU, fast); 'sur'=Surrogate CFD (instant surrogate). "
                        "Default is 'lbm'.")}


@pytest.mark.parametrize("kwargs, answer, case", [
    ({}, SUMMARY, {"iterations": 3000, "speed": 30.0}),
    ({"test": "quick"}, SUMMARY, {"iterations": 500, "speed": 25.0}),
    ({"steps": 4000, "test": "quick"}, SUMMARY, {"iterations": 500, "speed": 25.0}),
    ({"steps": 4000}, SUMMARY, {"iterations": 4000}),
    ({"steps": 6000}, "Simulation error: Parameter 'iterations' must be <= 5000 (got 6000)", None),
    ({"steps": 50}, "Simulation error: Parameter 'iterations' must be >= 100 (got 50)", None),
    ({"solver": "sur", "steps": 100},
     "Simulation error: solver 'sur' declares no timesteps/iterations input \u2014 cannot honour steps=100.", None),
    ({"test": "coupe_only"}, "Simulation error: Test 'coupe_only' is not declared for product 'sedan' by solver "
                             "'lbm'. Available for this product: quick", None),
    ({"test": "nope"}, "Simulation error: Unknown test 'nope' for solver 'lbm'. Available: quick", None),
    ({"solver": "aero-rans"}, "Simulation error: solver 'aero-rans' is not offered; choose one of: lbm, sur", None),
])
def test_simulation_through_the_gateway(site, session, kwargs, answer, case):
    ctx, table = session
    site.answer("lbm", RESULT)
    assert table["run_simulation"]["fn"](**kwargs) == answer
    if case is None:
        assert site.runs["lbm"] == [] and ctx.last_aero_result == {}
    else:
        (sent,) = site.cases("lbm")
        assert {k: sent[k] for k in case} == case


def test_a_failed_run_is_stored_and_reported(site, session):
    ctx, table = session
    site.answer("sur", {"status": "error", "error": "mesh did not converge"})
    tools = {name: entry["fn"] for name, entry in table.items()}
    assert tools["run_simulation"](solver="sur") == "Simulation error: mesh did not converge"
    assert ctx.last_aero_result["status"] == "error" and ctx.last_aero_result["solver"] == "sur"
    # Nothing was judged and no drag coefficient came back.
    assert tools["assess_aerodynamic_targets"]() == (
        "Sedan GATE RESULTS:\n  SKIP: cd (not run)\n  SKIP: cl (not run)\n\nOverall: INCOMPLETE")
    assert tools["get_range_competitiveness"]() == (
        "The last aero simulation gave no drag coefficient. Call run_simulation first.")


def test_a_service_failure_comes_back_as_an_error_reply(site, session):
    ctx, table = session
    site.answers["lbm"] = Response(500, b"boom")
    text = table["run_simulation"]["fn"]()
    assert text.startswith("Simulation error: ") and text != "Simulation error: unknown"
    assert ctx.last_aero_result["status"] == "error"


def test_a_fresh_context_reports_nothing(session):
    _, table = session
    assert table["assess_aerodynamic_targets"]["fn"]() == "No simulation has been run yet. Call run_simulation first."
    assert table["get_range_competitiveness"]["fn"]() == (
        "No aero simulation has been run yet. Call run_simulation first.")


def test_range_parameters_missing_leave_the_tool(site, session):
    ctx, table = session
    ctx.platform._vehicle.pop("mass")
    ctx.last_aero_result = {"status": "success", "cd": 0.27}
    with pytest.raises(ValueError, match="Product missing required parameters for the range model: mass"):
        table["get_range_competitiveness"]["fn"]()


def test_only_offered_solvers_reach_set_solver(site, session, monkeypatch):
    ctx, table = session
    checked = []
    real = type(ctx.platform).set_solver

    def spy(self, domain, backend="auto"):
        checked.append(backend)
        return real(self, domain, backend)

    monkeypatch.setattr(type(ctx.platform), "set_solver", spy)
    table["run_simulation"]["fn"](solver="aero-rans")
    assert checked == []
    json.dumps(table["run_simulation"]["schema"])  # the schema is plain JSON
