"""write_domain_results: result saves and design-intent saves, read back from disk."""

from __future__ import annotations

import copy
import logging

import pytest
from pxr import Sdf

from torvel_platform.core import product_stage as ps
from support.product_writer_support import (  # noqa: F401  (fixtures)
    REGISTRY,
    attr_type,
    install_registry,
    layer_file,
    make_product,
    read_layer,
    registry,
)

FP = "sha256:" + "3f9a0c2e71b4" + "0" * 52


@pytest.fixture
def product(tmp_path):
    return make_product(tmp_path, attrs={"prototype": {"resultsHistory": ["e1", "e2"]}})


def test_result_save_writes_values_metadata_provenance_and_history(product, registry):
    before = {n: layer_file(product, n).read_bytes() for n in ("root", "benchmark", "design_intent")}
    prov = {"fingerprint": FP, "solver_image": "img/lbm:1", "timestamp": 7, "ai_authored": True,
            "geometry": ["not", "written"], "mesh_cache": {"no": 1}, "other_key": "ignored"}
    ps.write_domain_results(product, "aero", {"cd": 0.3, "cl": 3, "downforce": None, "extra": 1.0},
                            provenance=prov)

    got = read_layer(product, "prototype")
    assert got["torvel:current:cd"] == 0.3
    assert got["torvel:current:cl"] == 3.0 and attr_type(product, "prototype", "torvel:current:cl") == "double"
    assert "torvel:current:downforce_n" not in got
    assert got["lastModifiedBy"] == "Torvel" and got["simulationStatus"] == "COMPLETE"
    assert got["lastUpdated"].endswith("+00:00")
    assert got["torvel:aiAuthored"] is True
    assert got["torvel:provenance:fingerprint"] == FP
    assert got["torvel:provenance:timestamp"] == "7"
    assert "torvel:provenance:geometry" not in got and "torvel:provenance:mesh_cache" not in got
    assert "torvel:provenance:other_key" not in got
    assert got["torvel:provenance:cd"] == got["torvel:provenance:cl"] == "simulated"
    assert "torvel:provenance:downforce_n" not in got
    for key in ("last_updated", "last_modified_by", "simulation_status"):
        assert got[f"torvel:provenance:{key}"] == "derived"
    history = got["resultsHistory"]
    assert history[:2] == ["e1", "e2"] and len(history) == 3
    assert history[2].startswith(got["lastUpdated"] + "|domain=aero|")
    assert "|cd=0.300000|cl=3.000000|" in history[2] and history[2].endswith("|run=3f9a0c2e71b4")
    assert "extra" not in history[2]
    # Only the target layer was saved.
    assert before == {n: layer_file(product, n).read_bytes() for n in before}


def test_solver_kpis_narrow_the_map_and_name_the_source(product, registry):
    ps.write_domain_results(product, "aero", {"cd": 0.3, "downforce": 900.0, "yaw_moment": 2.0},
                            solver="lbm-aero")
    got = read_layer(product, "prototype")
    assert got["torvel:current:cd"] == 0.3
    assert got["torvel:current:yaw_moment"] == 2.0  # not a domain KPI: default attribute
    assert "torvel:current:downforce_n" not in got  # the solver does not declare it
    assert got["torvel:provenance:cd"] == got["torvel:provenance:yaw_moment"] == "simulated:lbm-aero"
    assert "torvel:provenance:downforce_n" not in got
    assert "solver=lbm-aero" in got["resultsHistory"][-1]


def test_solver_kpis_leave_the_registry_definitions_untouched(product, registry):
    before = copy.deepcopy(registry)
    ps.write_domain_results(product, "dynamics", {"lap_s": 81.5}, solver="lap-timer")
    assert read_layer(product, "prototype")["torvel:current:lap_s"] == 81.5
    assert registry == before


@pytest.mark.parametrize("solver", ["bare", "unknown-alias"])
def test_solver_without_own_kpis_keeps_the_domain_map(product, registry, solver):
    ps.write_domain_results(product, "aero", {"downforce": 900.0}, solver=solver)
    got = read_layer(product, "prototype")
    assert got["torvel:current:downforce_n"] == 900.0
    assert got["torvel:provenance:downforce_n"] == f"simulated:{solver}"


@pytest.mark.parametrize("target, converged, written", [
    ("prototype", True, True),
    ("prototype", False, False),
    ("benchmark", False, True),
])
def test_convergence_gates_current_values_on_prototype_only(product, registry, target, converged, written):
    ps.write_domain_results(product, "aero", {"cd": 0.3}, save_target=target, converged=converged)
    got = read_layer(product, target)
    assert ("torvel:current:cd" in got) is written
    assert got["simulationStatus"] == "COMPLETE"
    assert got["torvel:provenance:cd"] == "simulated"
    assert got["resultsHistory"][-1].split("|")[1] == "domain=aero"
    assert attr_type(product, target, "resultsHistory") == "string[]"


def test_layer_name_not_in_product_writes_root_layer(tmp_path, registry):
    product = make_product(tmp_path, layers=("prototype",))
    ps.write_domain_results(product, "aero", {"cd": 0.3}, save_target="twin")
    assert read_layer(product, "root")["torvel:current:cd"] == 0.3
    assert "torvel:current:cd" not in read_layer(product, "prototype")


@pytest.mark.parametrize("root_prim, default_prim, text", [
    (False, True, "Prim /Car not found in target layer"),   # root layer holds no spec
    (True, False, "Prim  not found in target layer"),       # no default prim
])
def test_target_without_prim_spec_raises(tmp_path, registry, root_prim, default_prim, text):
    product = make_product(tmp_path, layers=("prototype",), root_prim=root_prim,
                           default_prim=default_prim)
    before = product.read_bytes()
    with pytest.raises(RuntimeError) as err:
        ps.write_domain_results(product, "aero", {"cd": 0.3}, save_target="twin")
    assert str(err.value) == text
    assert product.read_bytes() == before


@pytest.mark.parametrize("domain, kpis, solver, first", [
    ("aero", {"cd": None, "unrelated": 1.0}, "", "cd"),
    # The solver's own KPIs are the ones counted: the domain's downforce is not.
    ("aero", {"downforce": 900.0}, "lbm-aero", "cd"),
    ("dynamics", {}, "lap-timer", "lap_s"),
])
def test_all_kpis_missing_raises_and_leaves_file(product, registry, domain, kpis, solver, first):
    before = layer_file(product, "prototype").read_bytes()
    with pytest.raises(ValueError) as err:
        ps.write_domain_results(product, domain, kpis, solver=solver)
    assert str(err.value) == f"Missing required KPI '{first}' for domain '{domain}'"
    assert layer_file(product, "prototype").read_bytes() == before


def test_unknown_domain_is_refused_before_anything_is_opened(tmp_path, registry):
    with pytest.raises(ValueError) as err:
        ps.write_domain_results(tmp_path / "nowhere" / "x.usda", "thermal", {"cd": 1.0})
    assert str(err.value) == "Unknown domain: thermal. Valid: ['aero', 'dynamics']"
    assert not (tmp_path / "nowhere").exists()


@pytest.mark.parametrize("kwargs, name", [
    ({"domain": b"aero"}, "domain"),
    ({"kpis": [("cd", 1.0)]}, "kpis"),
    ({"solver": None}, "solver"),
    ({"save_target": None}, "save_target"),
    ({"provenance": "x"}, "provenance"),
    ({"assumptions": []}, "assumptions"),
    ({"extra_meta": ()}, "extra_meta"),
    ({"parameters": 1}, "parameters"),
    ({"product_params": []}, "product_params"),
])
def test_argument_types_are_checked_on_entry(tmp_path, registry, kwargs, name):
    args = {"usda_path": tmp_path / "missing.usda", "domain": "aero", "kpis": {"cd": 1.0}, **kwargs}
    with pytest.raises(TypeError, match=name):
        ps.write_domain_results(**args)


def test_schema_missing_key_raises_keyerror_before_open(tmp_path, monkeypatch):
    import torvel_platform.core.solver as solver

    monkeypatch.setattr(solver, "get_domain_schema", lambda d: {"kpis": {"cd": {}}}, raising=False)
    monkeypatch.setattr(solver, "get_solver_config", lambda a: None, raising=False)
    with pytest.raises(KeyError):
        ps.write_domain_results(tmp_path / "missing.usda", "aero", {"cd": 1.0})


@pytest.mark.parametrize("usd_attr, converged", [(None, True), (None, False), (5, True)])
def test_kpi_attribute_name_that_is_not_text_is_refused(product, monkeypatch, usd_attr, converged):
    import torvel_platform.core.solver as solver

    table = copy.deepcopy(REGISTRY)
    table["schemas"]["aero"]["kpis"]["cd"]["usd_attr"] = usd_attr
    install_registry(solver, lambda mod, name, fn: monkeypatch.setattr(mod, name, fn, raising=False),
                     table)
    before = layer_file(product, "prototype").read_bytes()
    with pytest.raises(TypeError, match="usd_attr"):
        ps.write_domain_results(product, "aero", {"cd": 0.3}, converged=converged)
    assert layer_file(product, "prototype").read_bytes() == before
    assert not Sdf.Layer.FindOrOpen(str(layer_file(product, "prototype"))).dirty


@pytest.mark.parametrize("ai, written", [
    ("true", True), ("1", True), (True, True), (1, True),
    ("True", False), ("yes", False), (False, False),
])
def test_ai_authored_flag(product, registry, ai, written):
    ps.write_domain_results(product, "aero", {"cd": 0.3}, provenance={"ai_authored": ai})
    assert ("torvel:aiAuthored" in read_layer(product, "prototype")) is written


def test_existing_attribute_keeps_its_type(tmp_path, registry):
    product = make_product(tmp_path, attrs={"prototype": {"lastUpdated": ("Token", "old")}})
    ps.write_domain_results(product, "aero", {"cd": 0.3})
    assert attr_type(product, "prototype", "lastUpdated") == "token"
    assert read_layer(product, "prototype")["lastUpdated"] != "old"


def test_info_line_names_product_domain_kpis_and_solver(product, registry, caplog):
    with caplog.at_level(logging.INFO, logger="torvel_platform.core.product_stage"):
        ps.write_domain_results(product, "aero", {"cd": 0.3, "cl": 0.1})
    assert "Wrote car1 results (domain=aero, KPIs=cd, cl, solver=unknown, layer=prototype)" in caplog.messages


# ---------------------------------------------------------------- design-intent saves


@pytest.mark.parametrize("kpi, value, expected", [
    ("cd", 0.30, {"target_cd_max": 0.30 + 0.30 * 0.1, "target_cd_nominal": 0.30}),
    ("downforce", -2.0, {"target_downforce_min": -2.0 - 0.2, "target_downforce_nominal": -2.0}),
    ("cl", 0, {"target_cl_min": -0.01, "target_cl_nominal": 0.0, "target_cl_max": 0.01}),
])
def test_design_intent_targets_follow_direction_and_margin(product, registry, kpi, value, expected):
    ps.write_domain_results(product, "aero", {kpi: value}, save_target="design_intent",
                            provenance={"solver_image": "imgA"})
    got = read_layer(product, "design_intent")
    targets = {k: v for k, v in got.items() if k.startswith("target_")}
    assert targets == pytest.approx(expected, abs=0, rel=0)
    assert got[f"torvel:target_src:{kpi}"] == "imgA"
    # No metadata, provenance or history, and no current value.
    assert not [k for k in got if k.startswith(("torvel:current:", "torvel:provenance:", "last"))]
    assert "resultsHistory" not in got and "simulationStatus" not in got


def test_design_intent_without_values_writes_numeric_parameters_only(product, registry):
    ps.write_domain_results(product, "aero", {}, save_target="design_intent",
                            product_params={"mass": 1500, "length_m": 4.5, "ev": True,
                                            "trim": "GT", "notes": None})
    got = read_layer(product, "design_intent")
    assert got == {"torvel:product:mass": 1500.0, "torvel:product:length_m": 4.5}


def test_target_source_record_grows_only_on_a_new_image(product, registry):
    records = []
    for image in ("imgA", "imgA", "imgB", "imgA", None, None):
        prov = {"solver_image": image} if image else {"fingerprint": FP}
        ps.write_domain_results(product, "aero", {"cd": 0.3}, save_target="design_intent",
                                provenance=prov)
        records.append(read_layer(product, "design_intent")["torvel:target_src:cd"])
    assert records == ["imgA", "imgA", "imgA|imgB", "imgA|imgB|imgA", "imgA|imgB|imgA|",
                       "imgA|imgB|imgA|"]


@pytest.mark.parametrize("layer_attrs, converged, rewritten", [
    ({}, True, True),                                                     # no target yet
    ({}, False, False),                                                   # run did not converge
    ({"torvel:target:cd_max": 0.25, "target_cd_max": 0.2}, True, False),  # hand-set
    ({"torvel:target_src:cd": "imgX|imgA", "target_cd_max": 0.2}, True, False),  # same image
    ({"torvel:target_src:cd": "imgA|imgX", "target_cd_max": 0.2}, True, True),   # refresh
    ({"torvel:target_src:cd": "", "target_cd_max": 0.2}, True, True),   # from a run without image
])
def test_only_missing_targets(tmp_path, registry, layer_attrs, converged, rewritten):
    product = make_product(tmp_path, attrs={"design_intent": layer_attrs})
    ps.write_domain_results(product, "aero", {"cd": 0.5}, save_target="design_intent",
                            provenance={"solver_image": "imgA"}, only_missing_targets=True,
                            converged=converged)
    got = read_layer(product, "design_intent")
    assert (got.get("target_cd_max") == pytest.approx(0.55)) is rewritten
    if rewritten:
        old = layer_attrs.get("torvel:target_src:cd")
        assert got["torvel:target_src:cd"] == (f"{old}|imgA" if old else "imgA")
    else:
        assert got.get("torvel:target_src:cd") == layer_attrs.get("torvel:target_src:cd")


def test_without_only_missing_every_target_is_rewritten(tmp_path, registry):
    product = make_product(tmp_path, attrs={"design_intent": {"torvel:target:cd": 0.2,
                                                              "torvel:target_src:cd": "imgA"}})
    ps.write_domain_results(product, "aero", {"cd": 0.5}, save_target="design_intent",
                            provenance={"solver_image": "imgA"}, converged=False)
    got = read_layer(product, "design_intent")
    assert got["target_cd_max"] == pytest.approx(0.55) and got["torvel:target:cd"] == 0.2


# ---------------------------------------------------------------- failed saves and failed edits


def _raise_disk_full(self, *args):
    raise OSError("disk full")


@pytest.mark.parametrize("save, error, text", [
    (lambda self, *args: False, RuntimeError, "{layer}"),   # failure reported, not raised
    (_raise_disk_full, OSError, "disk full"),
])
def test_failed_save_raises_and_leaves_no_edits(product, registry, monkeypatch, save, error, text):
    proto = layer_file(product, "prototype")
    before = proto.read_bytes()
    held = Sdf.Layer.FindOrOpen(str(proto))
    monkeypatch.setattr(Sdf.Layer, "Save", save)
    with pytest.raises(error, match=text.format(layer=proto)):
        ps.write_domain_results(product, "aero", {"cd": 0.3})
    monkeypatch.undo()
    assert proto.read_bytes() == before
    assert not held.dirty
    assert "torvel:current:cd" not in held.GetPrimAtPath("/Car").attributes


def test_failed_edit_leaves_nothing_for_a_later_save(product, registry):
    from datetime import datetime, timezone

    held = Sdf.Layer.FindOrOpen(str(layer_file(product, "prototype")))
    with pytest.raises(ValueError):
        ps.write_domain_results(product, "aero", {"cd": 0.3, "cl": "not a number"})
    assert not held.dirty
    assert ps.tag_baseline(product, "aero", {"cd": 0.3}, timestamp=datetime.now(timezone.utc))
    got = read_layer(product, "prototype")
    assert "torvel:current:cd" not in got and len(got["torvel:baseline:history"]) == 1
