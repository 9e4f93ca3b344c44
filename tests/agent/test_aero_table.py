"""register: the aerodynamics tool table and the descriptions the model reads."""

from __future__ import annotations

import pytest

from torvel_platform.agent_tools import aero
from torvel_platform.core.agent import AgentContext

ROWS = [
    {"alias": "lbm", "name": "Lattice CFD", "gpu": True, "kind": "physics", "domain": "aero"},
    {"alias": "fvm", "name": "Finite-volume CFD", "gpu": False, "kind": "physics"},
    {"alias": "sur", "name": "Surrogate CFD", "gpu": True, "kind": "ml"},
]

STEPS_TEXT = ("Total simulation steps/iterations. Lower = faster, less converged. Default (0) uses the solver "
              "default. Use when the brief asks for fewer steps (e.g. '2000 steps', '100 iterations', 'quick run').")
TEST_TEXT = "Named scenario test declared by the solver (see `torvel tests list`). Omit for solver defaults."

GOLDEN = {
    "run_simulation": {
        "type": "function",
        "function": {
            "name": "run_simulation",
            "description": ("Run CFD simulation. Choose solver based on the brief: 'lbm' for Lattice CFD (fast GPU); "
                            "'fvm' for Finite-volume CFD; 'sur' for Surrogate CFD (fast GPU) (instant surrogate). "
                            "Returns Cd, Cl, CmPitch, convergence, and timing."),
            "parameters": {
                "type": "object",
                "properties": {
                    "solver": {"type": "string", "enum": ["lbm", "fvm", "sur"],
                               "description": ("Solver backend: 'lbm'=Lattice CFD (GPU, fast); "
                                               "'fvm'=Finite-volume CFD (highest accuracy); "
                                               "'sur'=Surrogate CFD (GPU, fast) (instant surrogate). "
                                               "Default is 'lbm'.")},
                    "steps": {"type": "integer", "description": STEPS_TEXT},
                    "test": {"type": "string", "description": TEST_TEXT},
                },
                "required": ["solver"],
            },
        },
    },
    "assess_aerodynamic_targets": {
        "type": "function",
        "function": {
            "name": "assess_aerodynamic_targets",
            "description": ("Evaluate the last simulation against design_intent targets. No parameters \u2014 "
                            "reads from platform result store."),
            "parameters": {"type": "object", "properties": {}},
        },
    },
    "get_range_competitiveness": {
        "type": "function",
        "function": {
            "name": "get_range_competitiveness",
            "description": ("Analyse range competitiveness vs benchmarked competitors. No parameters \u2014 reads Cd "
                            "from most recent simulation."),
            "parameters": {"type": "object", "properties": {}},
        },
    },
}


def keys_in_order(value):
    """Every mapping's keys, depth first, to compare insertion orders."""
    if isinstance(value, dict):
        return [(k, keys_in_order(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [keys_in_order(v) for v in value]
    return None


@pytest.fixture
def ctx():
    return AgentContext(platform=object(), vname="Alpha", vehicle={}, llm=None)


def test_three_rows_give_the_golden_table(ctx):
    table = aero.register(ctx, ROWS)
    assert list(table) == ["run_simulation", "assess_aerodynamic_targets", "get_range_competitiveness"]
    assert all(list(entry) == ["fn", "schema"] for entry in table.values())
    schemas = {name: entry["schema"] for name, entry in table.items()}
    assert schemas == GOLDEN
    assert keys_in_order(schemas) == keys_in_order(GOLDEN)
    assert [e["schema"]["function"]["name"] for e in table.values()] == list(table)
    assert [e["fn"].__name__ for e in table.values()] == list(table)


@pytest.mark.parametrize("rows", [None, []])
def test_no_rows_no_tools(ctx, rows):
    first, second = aero.register(ctx, rows), aero.register(ctx=ctx, aero_solvers=rows)
    assert first == {} and first is not second and aero.register(ctx) == {}


class Rows(list):
    pass


@pytest.mark.parametrize("rows, error, text", [
    (tuple(ROWS), TypeError, "Argument 'aero_solvers' has incorrect type (expected list, got tuple)"),
    (Rows(ROWS), TypeError, "Argument 'aero_solvers' has incorrect type (expected list, got Rows)"),
    ([{"name": "x"}], KeyError, "'alias'"),
    ([{"alias": "x"}], KeyError, "'name'"),
    (["lbm"], TypeError, None),
])
def test_bad_rows(ctx, rows, error, text):
    with pytest.raises(error) as caught:
        aero.register(ctx, rows)
    if text:
        assert str(caught.value).split("\n")[0] == text


@pytest.mark.parametrize("row, brief, backend", [
    ({"alias": "a", "name": "A"}, "'a' for A", "'a'=A (highest accuracy)"),
    ({"alias": "a", "name": "A", "gpu": False, "kind": "ml"}, "'a' for A (instant surrogate)",
     "'a'=A (instant surrogate)"),
    ({"alias": "a", "name": "A", "gpu": "yes"}, "'a' for A (fast GPU)", "'a'=A (GPU, fast)"),
    ({"alias": "a", "name": "A", "gpu": 2, "kind": "ML"}, "'a' for A (fast GPU)", "'a'=A (GPU, fast)"),
    ({"alias": 7, "name": None, "gpu": 0}, "'7' for None", "'7'=None (highest accuracy)"),
])
def test_one_row(ctx, row, brief, backend):
    function = aero.register(ctx, [row])["run_simulation"]["schema"]["function"]
    assert function["description"] == (f"Run CFD simulation. Choose solver based on the brief: {brief}. "
                                       "Returns Cd, Cl, CmPitch, convergence, and timing.")
    solver = function["parameters"]["properties"]["solver"]
    assert solver["description"] == f"Solver backend: {backend}. Default is '{row['alias']}'."
    assert solver["enum"] == [row["alias"]]


def test_duplicate_aliases_stay_and_the_first_row_is_the_default(ctx):
    rows = [{"alias": "sur", "name": "S", "kind": "ml"}, {"alias": "fvm", "name": "F"},
            {"alias": "sur", "name": "S2"}]
    solver = aero.register(ctx, rows)["run_simulation"]["schema"]["function"]["parameters"]["properties"]["solver"]
    assert solver["enum"] == ["sur", "fvm", "sur"]
    assert solver["description"] == ("Solver backend: 'sur'=S (instant surrogate); 'fvm'=F (highest accuracy); "
                                     "'sur'=S2 (highest accuracy). Default is 'sur'.")


def test_every_call_builds_a_new_table(ctx):
    first, second = aero.register(ctx, ROWS), aero.register(ctx, ROWS)
    assert [e["schema"] for e in first.values()] == [e["schema"] for e in second.values()]
    for name in first:
        assert first[name]["fn"] is not second[name]["fn"]
        assert first[name]["schema"] is not second[name]["schema"]


def test_the_tools_without_parameters_refuse_arguments(ctx):
    table = aero.register(ctx, ROWS)
    for name in ("assess_aerodynamic_targets", "get_range_competitiveness"):
        with pytest.raises(TypeError):
            table[name]["fn"](x=1)
        with pytest.raises(TypeError):
            table[name]["fn"](1)
    with pytest.raises(TypeError):
        table["run_simulation"]["fn"](solver="lbm", speed=3)


def test_the_module_holds_register_and_the_context_class():
    from torvel_platform.core import agent

    assert aero.AgentContext is agent.AgentContext
