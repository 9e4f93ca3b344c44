"""Interactive save of run results and the design-intent target step.

The gateway client, the registry lookups and the provenance builder are test
doubles here; the round trip into a real product is in
test_stage_saver_e2e.py, the real MCP client in test_stage_saver_client.py.
"""

from __future__ import annotations

import collections
import io
import math
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace

import pytest

from support.fresh import run_snippet
from support.saver_support import ConsoleTap, SaveRecorder, StubProduct

SCHEMAS = {
    "aero": {"kpis": {"cd": {"direction": "minimize"}, "cl": {}}},
    "dynamics": {"kpis": {"lap_time_s": {}}, "extra_metadata": ["manoeuvre"]},
    "thermal": {"kpis": {"cd": {}, "t_max": {}}},
    "refresh": {"kpis": {"cd": {}, "cl": {}, "cm": {}, "cs": {}}},
}
BAR = "  │"
CAR = Path("/work/products/car1/car1.usda")


def declared_kpis(result, kpi_defs):
    return {key: result[key] for key in kpi_defs if result.get(key) is not None}


@pytest.fixture
def saver(monkeypatch):
    from torvel_platform.core import gateway_config as gc
    from torvel_platform.core import provenance, solver, stage_saver

    rec = SaveRecorder()
    rec.mod = stage_saver
    rec.real_gateway_config = gc.gateway_config
    rec.policy = "auto"
    rec.solver_configs = {}
    rec.built = []

    def build_provenance_record(**kwargs):
        rec.built.append(kwargs)
        return {"fingerprint": "sha256:built", "solver_image": "unknown"}

    def gateway_config():
        rec.events.append(("settings",))
        return SimpleNamespace(target_refresh=rec.policy)

    def get_solver_config(alias):
        rec.events.append(("solver_config", alias))
        return rec.solver_configs.get(alias)

    monkeypatch.setattr(stage_saver, "_console", ConsoleTap(rec.events))
    monkeypatch.setattr(stage_saver, "STYLE_HEADER", "bold cyan")
    monkeypatch.setattr("torvel_platform.mcp.mcp_client.SolverMCPClient", rec.client_class())
    monkeypatch.setattr("torvel_platform.schema.extract_kpis", declared_kpis)
    # the services of other modules are rebound where they live: the save flow
    # imports them when it uses them
    monkeypatch.setattr(solver, "get_domain_schema", SCHEMAS.get)
    monkeypatch.setattr(solver, "get_solver_config", get_solver_config)
    monkeypatch.setattr(provenance, "build_provenance_record", build_provenance_record)
    monkeypatch.setattr(gc, "gateway_config", gateway_config)
    return rec


@pytest.fixture
def target_step(saver, monkeypatch):
    """Replaces the target step with a recorder (for the results-side tests)."""
    calls = []

    def record(product, results_by_domain, *, force=False):
        saver.events.append(("targets", results_by_domain, force))
        calls.append((product, results_by_domain, force))

    monkeypatch.setattr(saver.mod, "_populate_design_intent_from_results", record)
    return calls


def ok(**kpis):
    return {"status": "success", "provenance": {"solver_image": "img@sha256:1"}, **kpis}


def test_loading_binds_only_the_console_and_the_header_style():
    proc = run_snippet("""
        import sys
        import torvel_platform.core.stage_saver as saver
        from torvel_platform.ui import STYLE_HEADER
        print(sorted(name for name in sys.modules if name.startswith("torvel_platform")))
        print(sorted(name for name in vars(saver) if not name.startswith("__")))
        print(saver.STYLE_HEADER is STYLE_HEADER, saver._console._highlight)
    """)
    assert proc.stdout.splitlines() == [
        "['torvel_platform', 'torvel_platform.core', 'torvel_platform.core.stage_saver', 'torvel_platform.ui']",
        "['STYLE_HEADER', '_console', '_populate_design_intent_from_results', 'prompt_save_usd']",
        "True False",
    ]


# ---------------------------------------------------------------- saving results


@pytest.mark.parametrize(
    "results",
    [None, {}, {"aero": {"status": "ok", "cd": 0.3}}, {"aero": {"status": "failed", "cd": 0.3}},
     {"aero": {}}, {"aero": None}],
    ids=["none", "empty", "status-ok", "failed", "empty-result", "none-result"],
)
def test_nothing_succeeded_does_nothing(saver, target_step, results):
    assert saver.mod.prompt_save_usd(StubProduct(CAR), results=results) is False
    assert saver.events == []


def test_order_of_effects_and_request_form(saver):
    results = {"aero": ok(cd=0.3, cl=-0.1, executor_id="exec-7", solver="solverA", assumptions={"a": 1})}

    assert saver.mod.prompt_save_usd(StubProduct(CAR), results=results, gates_payload={"g": 1}) is True

    # opening line before the client; one client for the results, one for the targets
    assert saver.kinds() == ["print", "client", "save", "print", "client", "settings", "save", "print"]
    first, second = saver.requests()
    assert list(first.items()) == [
        ("product_name", "car1"),
        ("domain", "aero"),
        ("kpis", {"cd": 0.3, "cl": -0.1}),
        ("solver", "exec-7"),
        ("provenance", {"solver_image": "img@sha256:1"}),
        ("assumptions", {"a": 1}),
        ("extra_meta", None),
        ("save_target", "prototype"),
        ("tag_baseline", False),
        ("converged", True),
        ("gates", {"g": 1}),
    ]
    assert second["save_target"] == "design_intent"
    assert saver.lines() == [
        f"\n{BAR} Saving results ...",
        f"{BAR} Results saved (prototype).",
        f"{BAR} Design intent targets set (aero: 2 KPIs).",
    ]
    assert saver.built == []


@pytest.mark.parametrize(
    "gates, force, opening",
    [
        (True, False, "All gates passed — saving ..."),
        (True, True, "All gates passed — saving ..."),
        (False, True, "--set-targets — saving + updating targets ..."),
        (False, False, "Saving results ..."),
    ],
)
def test_opening_line(saver, target_step, gates, force, opening):
    saver.mod.prompt_save_usd(StubProduct(CAR), results={"aero": ok(cd=0.3)}, all_gates_passed=gates,
                              force_targets=force)
    assert saver.events[0][2] == f"\n  [bold cyan]│[/] {opening}"
    assert target_step[0][2] is force


@pytest.mark.parametrize(
    "extra, key, expected",
    [
        ({"executor_id": "", "solver": "s1"}, "solver", "s1"),
        ({"executor_id": None, "solver": None}, "solver", ""),
        ({}, "solver", ""),
        ({"converged": 0}, "converged", False),
        ({"converged": False}, "converged", False),
        ({"converged": "yes"}, "converged", True),
        ({}, "converged", True),
        ({}, "assumptions", None),
        ({"parameters": {}}, "extra_meta", None),
        ({"parameters": {"nprocs": {"value": 8, "override": True}, "mesh": {"value": 2, "override": False},
                         "yaw": {"value": 5.0, "default": 0.0, "override": 1}}},
         "extra_meta", {"override_nprocs": 8, "override_yaw": 5.0}),
    ],
)
def test_request_values_from_the_result(saver, target_step, extra, key, expected):
    saver.mod.prompt_save_usd(StubProduct(CAR), results={"aero": {**ok(cd=0.3), **extra}})
    assert saver.requests()[0][key] == expected


def test_extra_metadata_from_schema_before_overrides(saver, target_step):
    result = {**ok(lap_time_s=81.2), "manoeuvre": "lap", "parameters": {"nprocs": {"value": 4, "override": True}}}
    saver.mod.prompt_save_usd(StubProduct(CAR), results={"dynamics": result, "aero": ok(cd=0.3, manoeuvre="x")})
    dynamics, aero = saver.requests()
    assert list(dynamics["extra_meta"].items()) == [("manoeuvre", "lap"), ("override_nprocs", 4)]
    assert aero["extra_meta"] is None


@pytest.mark.parametrize(
    "record, image",
    [({"image": "reg.example/solver:1"}, "reg.example/solver:1"), ({"tier": "x"}, ""), (None, "")],
)
@pytest.mark.parametrize("provenance", [{}, "absent"])
def test_provenance_built_from_solver_image_and_result_json(saver, target_step, record, image, provenance):
    saver.solver_configs["solverA"] = record
    result = {
        "status": "success",
        "solver": "solverA",
        "z": {"b": 1, "a": math.nan, "c": [math.inf, -math.inf]},
        "cd": 0.30000000000000004,
        "name": "Ünï",
        "where": Path("/tmp/case"),
        "at": datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc),
    }
    if provenance != "absent":
        result["provenance"] = provenance

    saver.mod.prompt_save_usd(StubProduct(CAR), results={"aero": result})

    assert ("solver_config", "solverA") in saver.events
    prov_text = '"provenance": {}, ' if provenance != "absent" else ""
    assert saver.built == [{
        "image": image,
        "case_yaml": '{"at": "2026-01-02 03:04:05+00:00", "cd": 0.30000000000000004, "name": "\\u00dcn\\u00ef", '
                     + prov_text + '"solver": "solverA", "status": "success", "where": "/tmp/case", '
                     '"z": {"a": NaN, "b": 1, "c": [Infinity, -Infinity]}}',
    }]
    assert saver.requests()[0]["provenance"] == {"fingerprint": "sha256:built", "solver_image": "unknown"}


@pytest.mark.parametrize(
    "target, gates, tag, step_runs",
    [("prototype", True, True, True), ("prototype", False, False, True),
     ("benchmark", True, False, False), ("design_intent", True, False, False)],
)
def test_baseline_only_for_an_all_passed_prototype_save(saver, target_step, target, gates, tag, step_runs):
    results = {"aero": ok(cd=0.3), "dynamics": ok(lap_time_s=80.0)}
    assert saver.mod.prompt_save_usd(StubProduct(CAR), results=results, all_gates_passed=gates,
                                     save_target=target) is True
    assert [r["tag_baseline"] for r in saver.requests()] == [tag, tag]
    assert [r["save_target"] for r in saver.requests()] == [target, target]
    assert f"{BAR} Results saved ({target})." in saver.lines()
    assert bool(target_step) is step_runs


def test_refusals_and_skips_do_not_stop_other_domains(saver, target_step):
    replies = {"aero": {"status": "error", "error": "layer locked"}, "dynamics": {"status": "ok"}}
    saver.reply = lambda request: replies[request["domain"]]
    product = StubProduct(CAR)
    results = {"thermal": ok(), "aero": ok(cd=0.3), "dynamics": ok(lap_time_s=80.0), "other": {"status": "failed"}}

    assert saver.mod.prompt_save_usd(product, results=results) is True

    assert [r["domain"] for r in saver.requests()] == ["aero", "dynamics"]
    assert saver.lines()[1:] == [
        f"{BAR} ⚠ No KPIs in thermal result — skipping save",
        f"{BAR} ⚠ Save failed (aero): layer locked",
        f"{BAR} Results saved (prototype).",
    ]
    # the target step gets every succeeded domain, skipped and refused ones included
    assert target_step == [(product, {k: results[k] for k in ("thermal", "aero", "dynamics")}, False)]


@pytest.mark.parametrize(
    "reply, shown",
    [
        ({"status": "error", "error": "disk full", "message": "m"}, "disk full"),
        ({"status": "error", "error": "", "message": "no such product"}, "no such product"),
        ({"status": "refused"}, "unknown error"),
        ({"error": 42}, "42"),
    ],
)
def test_every_domain_refused(saver, target_step, reply, shown):
    saver.reply = lambda request: reply
    results = {"aero": ok(cd=0.3), "dynamics": ok(lap_time_s=80.0)}

    assert saver.mod.prompt_save_usd(StubProduct(CAR), results=results) is False

    assert saver.lines()[1:] == [f"{BAR} ⚠ Save failed (aero): {shown}", f"{BAR} ⚠ Save failed (dynamics): {shown}"]
    assert len(target_step) == 1


def test_outside_text_never_becomes_console_markup(saver, monkeypatch):
    schemas = {**SCHEMAS, "[/x]wind": SCHEMAS["aero"], "[red]": SCHEMAS["aero"]}
    monkeypatch.setattr("torvel_platform.core.solver.get_domain_schema", schemas.get)
    saver.reply = lambda request: (
        {"status": "error", "error": "bad [/x] tag [bold]here\\ :warning: in C:\\runs\\"} if request["domain"] == "aero"
        else {"status": "ok"}
    )
    results = {"[/]": ok(cd=0.3), "aero": ok(cd=0.3), "[/x]wind": ok(cd=0.3), "[red]": ok(cd=0.2)}

    assert saver.mod.prompt_save_usd(StubProduct(CAR), results=results, save_target="[i]proto\\") is True
    assert saver.lines() == [
        f"\n{BAR} Saving results ...",
        f"{BAR} ⚠ No KPIs in [/] result — skipping save",
        f"{BAR} ⚠ Save failed (aero): bad [/x] tag [bold]here\\ :warning: in C:\\runs\\",
        f"{BAR} Results saved ([i]proto\\).",
    ]

    saver.events.clear()
    saver.mod._populate_design_intent_from_results(StubProduct(CAR), {"[/x]wind": ok(cd=0.3), "[red]": ok(cd=0.2)})
    assert saver.lines() == [f"{BAR} Design intent targets set ([/x]wind: 1 KPI, [red]: 1 KPI)."]


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"results": [("aero", {})]}, "results"),
        ({"results": collections.OrderedDict()}, "results"),
        ({"gates_payload": []}, "gates_payload"),
        ({"gates_payload": collections.defaultdict(int)}, "gates_payload"),
        ({"save_target": None}, "save_target"),
        ({"save_target": b"prototype"}, "save_target"),
    ],
)
def test_argument_types_are_checked_first(saver, kwargs, name):
    results = kwargs.pop("results", {"aero": ok(cd=0.3)})
    with pytest.raises(TypeError, match=name):
        saver.mod.prompt_save_usd(StubProduct(CAR), results=results, **kwargs)
    assert saver.events == []


@pytest.mark.parametrize("value", [None, [], collections.OrderedDict()])
def test_target_step_refuses_other_than_a_plain_mapping(saver, value):
    with pytest.raises(TypeError, match="results_by_domain"):
        saver.mod._populate_design_intent_from_results(StubProduct(CAR), value)
    assert saver.events == []


@pytest.mark.parametrize(
    "second, error",
    [
        ({"status": "success", "cd": 0.3, "parameters": {"n": {"override": True}}}, KeyError),
        ({"status": "success", "cd": 0.3, "parameters": {"n": 5}}, AttributeError),
        ("gateway down", ConnectionError),
    ],
)
def test_errors_end_the_save_and_keep_what_was_sent(saver, target_step, second, error):
    def reply(request):
        if request["domain"] == "aero" and second == "gateway down":
            raise ConnectionError("Gateway not reachable")
        return {"status": "ok"}

    saver.reply = reply
    results = {"dynamics": ok(lap_time_s=80.0), "aero": ok(cd=0.3) if second == "gateway down" else second}
    with pytest.raises(error):
        saver.mod.prompt_save_usd(StubProduct(CAR), results=results)
    assert saver.requests()[0]["domain"] == "dynamics"
    assert not any("Results saved" in line for line in saver.lines())
    assert target_step == []


def test_product_name_is_the_folder_of_the_root_file(saver, target_step):
    saver.mod.prompt_save_usd(StubProduct("/data/products/shuttle-2/shuttle.usdc"), results={"aero": ok(cd=0.3)})
    assert saver.requests()[0]["product_name"] == "shuttle-2"


# ---------------------------------------------------------------- design-intent targets

# cd: only a lone tolerance (no range target); cl: derived from another image;
# cm: derived from the run's own image; cs: set by hand.
SPECS = {
    "target_cd_tol": 0.01,
    "target_cl_min": -0.2, "torvel_target_src_cl": "imgA",
    "target_cm_nominal": 0.1, "torvel_target_src_cm": "imgA|imgB",
    "target_cs_max": 1.0,
}
RUN = {"status": "success", "provenance": {"solver_image": "imgB"}, "solver": "s1",
       "cd": 0.3, "cl": -0.1, "cm": 0.05, "cs": 0.9}


@pytest.mark.parametrize(
    "policy, sent",
    [("auto", ["cd", "cl"]), ("", ["cd", "cl"]), ("sometimes", ["cd", "cl"]), ("keep", ["cd"])],
)
def test_refresh_policy_without_question(saver, policy, sent, capsys):
    saver.policy = policy
    saver.mod._populate_design_intent_from_results(StubProduct(CAR, SPECS), {"refresh": RUN})
    assert list(saver.requests()[0]["kpis"]) == sent
    assert capsys.readouterr().out == ""


PROMPT = "  Solver image changed for cl — refresh derived target from this run? [Y/n] "


@pytest.mark.parametrize(
    "answer, sent, out",
    [
        ("Y\n", ["cd", "cl"], PROMPT),
        (" yes \n", ["cd", "cl"], PROMPT),
        ("\n", ["cd", "cl"], PROMPT),
        ("no\n", ["cd"], PROMPT),
        ("n\n", ["cd"], PROMPT),
        ("x\n", ["cd"], PROMPT),
        ("", ["cd"], PROMPT + "\n"),
    ],
    ids=["Y", "yes", "empty-line", "no", "n", "x", "end-of-input"],
)
def test_ask_policy(saver, monkeypatch, capsys, answer, sent, out):
    saver.policy = "ask"
    monkeypatch.setattr("sys.stdin", io.StringIO(answer))
    saver.mod._populate_design_intent_from_results(StubProduct(CAR, SPECS), {"refresh": RUN})
    assert list(saver.requests()[0]["kpis"]) == sent
    assert capsys.readouterr().out == out


def test_ask_interrupted_keeps_the_target(saver, monkeypatch, capsys):
    def interrupted(prompt):
        print(prompt, end="")
        raise KeyboardInterrupt

    saver.policy = "ask"
    monkeypatch.setattr("builtins.input", interrupted)
    saver.mod._populate_design_intent_from_results(StubProduct(CAR, SPECS), {"refresh": RUN})
    assert list(saver.requests()[0]["kpis"]) == ["cd"]
    assert capsys.readouterr().out == PROMPT + "\n"


def test_ask_other_input_errors_pass_through(saver, monkeypatch):
    def broken(prompt):
        raise OSError("tty gone")

    saver.policy = "ask"
    monkeypatch.setattr("builtins.input", broken)
    with pytest.raises(OSError, match="tty gone"):
        saver.mod._populate_design_intent_from_results(StubProduct(CAR, SPECS), {"refresh": RUN})
    assert saver.requests() == []


def test_target_step_error_ends_it_without_summary(saver):
    def reply(request):
        if request["domain"] == "thermal":
            raise ConnectionError("Gateway not reachable")
        return {"status": "ok"}

    saver.reply = reply
    results = {"aero": {"status": "success", "cd": 0.3}, "thermal": {"status": "success", "cd": 0.31},
               "dynamics": {"status": "success", "lap_time_s": 80.0}}
    with pytest.raises(ConnectionError):
        saver.mod._populate_design_intent_from_results(StubProduct(CAR), results)
    assert [r["domain"] for r in saver.requests()] == ["aero", "thermal"]
    assert saver.lines() == []


def test_two_domains_with_the_same_kpi_ask_twice(saver, monkeypatch, capsys):
    saver.policy = "ask"
    monkeypatch.setattr("sys.stdin", io.StringIO("y\nn\n"))
    specs = {"target_cd_max": 0.4, "torvel_target_src_cd": "imgA"}
    results = {"aero": {**RUN, "cl": None}, "thermal": {**RUN}}
    saver.mod._populate_design_intent_from_results(StubProduct(CAR, specs), results)
    assert [(r["domain"], list(r["kpis"])) for r in saver.requests()] == [("aero", ["cd"])]
    assert capsys.readouterr().out.count("Solver image changed for cd") == 2


@pytest.mark.parametrize(
    "kpi, spec_keys, sent",
    [
        ("cd", ["target_cd"], True),
        ("cd", ["target_cd_tol"], True),
        ("cd", ["target_cd", "target_cd_tol"], True),
        ("cd", ["target_cda_min"], True),
        ("cd", ["torvel:target:cd_max"], True),
        ("cd", ["target_cd_min"], False),
        ("cd", ["target_cd_tolerance"], False),
        ("cd", ["target_cd_front_min"], False),
        ("range", ["target_range_km_max"], False),
    ],
)
def test_range_target_detection(saver, monkeypatch, kpi, spec_keys, sent):
    monkeypatch.setitem(SCHEMAS, "one", {"kpis": {kpi: {}}})
    product = StubProduct(CAR, dict.fromkeys(spec_keys, 1.0))
    saver.mod._populate_design_intent_from_results(product, {"one": {"status": "success", kpi: 7.0}})
    assert bool(saver.requests()) is sent


def test_run_without_image_differs_from_a_derived_target(saver):
    specs = {"target_cd_max": 0.4, "torvel_target_src_cd": "imgA", "target_cl_min": 0.1, "torvel_target_src_cl": "imgA|"}
    run = {"status": "success", "cd": 0.3, "cl": 0.2, "provenance": {}}
    saver.mod._populate_design_intent_from_results(StubProduct(CAR, specs), {"aero": run})
    assert saver.requests()[0]["kpis"] == {"cd": 0.3}


def test_target_request_form(saver):
    result = {**RUN, "executor_id": "exec-1", "converged": True}
    saver.mod._populate_design_intent_from_results(StubProduct(CAR), {"refresh": result})
    assert list(saver.requests()[0].items()) == [
        ("product_name", "car1"),
        ("domain", "refresh"),
        ("kpis", {"cd": 0.3, "cl": -0.1, "cm": 0.05, "cs": 0.9}),
        ("solver", "exec-1"),
        ("provenance", {"solver_image": "imgB"}),
        ("save_target", "design_intent"),
        ("only_missing_targets", True),
    ]
    saver.events.clear()
    saver.mod._populate_design_intent_from_results(StubProduct(CAR), {"aero": {"status": "success", "cd": 1}})
    assert saver.requests()[0]["provenance"] == {} and saver.requests()[0]["solver"] == ""


def test_force_sends_everything_without_policy_or_question(saver, monkeypatch):
    monkeypatch.setattr("builtins.input", lambda prompt: pytest.fail("asked"))
    result = {**RUN, "converged": False}
    saver.mod._populate_design_intent_from_results(StubProduct(CAR, SPECS), {"refresh": result}, force=True)
    (request,) = saver.requests()
    assert request["kpis"] == {"cd": 0.3, "cl": -0.1, "cm": 0.05, "cs": 0.9}
    assert request["only_missing_targets"] is False
    assert "settings" not in saver.kinds()


@pytest.mark.parametrize("converged, sent", [(False, False), (0, False), (None, False), ("absent", True)])
def test_unconverged_run_sets_no_target(saver, converged, sent):
    result = {"status": "success", "cd": 0.3}
    if converged != "absent":
        result["converged"] = converged
    saver.mod._populate_design_intent_from_results(StubProduct(CAR), {"aero": result})
    assert bool(saver.requests()) is sent


def test_summary_sorted_with_singular_and_refusals_left_out(saver):
    saver.reply = lambda request: {"status": "error", "message": "read-only"} if request["domain"] == "refresh" \
        else {"status": "ok"}
    results = {"dynamics": {"status": "success", "lap_time_s": 80.0}, "refresh": RUN,
               "aero": {"status": "success", "cd": 0.3, "cl": 0.1}}

    saver.mod._populate_design_intent_from_results(StubProduct(CAR), results)

    assert [r["domain"] for r in saver.requests()] == ["dynamics", "refresh", "aero"]
    assert saver.lines() == [
        f"{BAR} ⚠ Save failed (refresh): read-only",
        f"{BAR} Design intent targets set (aero: 2 KPIs, dynamics: 1 KPI).",
    ]


def test_nothing_to_send_prints_nothing(saver):
    saver.reply = lambda request: {"status": "error", "error": "no"}
    product = StubProduct(CAR, {"target_cd_min": 1.0})
    saver.mod._populate_design_intent_from_results(product, {})
    saver.mod._populate_design_intent_from_results(product, {"aero": {"status": "success", "cd": 0.3}})
    saver.mod._populate_design_intent_from_results(product, {"thermal": {"status": "success"}})
    assert saver.kinds() == ["client", "client", "settings", "client"]


def test_target_keys_are_read_once_per_call(saver):
    product = StubProduct(CAR)
    results = {"aero": {"status": "success", "cd": 0.3}, "thermal": {"status": "success", "cd": 0.31}}
    saver.mod._populate_design_intent_from_results(product, results)
    # the targets sent for aero do not change the decision for thermal
    assert [r["kpis"] for r in saver.requests()] == [{"cd": 0.3}, {"cd": 0.31}]
    assert product.spec_reads == 1


def test_policy_comes_from_the_gateway_settings(saver, monkeypatch, tmp_path):
    from torvel_platform.core import gateway_config as gc

    monkeypatch.setattr(gc, "gateway_config", saver.real_gateway_config)
    monkeypatch.setenv("TORVEL_TARGET_REFRESH", "  KEEP ")
    gc.gateway_config.cache_clear()
    try:
        saver.mod._populate_design_intent_from_results(StubProduct(CAR, SPECS), {"refresh": RUN})
    finally:
        gc.gateway_config.cache_clear()
    assert list(saver.requests()[0]["kpis"]) == ["cd"]
