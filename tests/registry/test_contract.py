import pytest

import torvel_platform.core.solver as solver
from support.registry_docs import contract

RECORD_KEYS = ["name", "version", "domain", "kind", "differentiable", "origin", "entrypoint", "gpu",
               "shm_size", "run_as_root", "container_type", "contract_version", "description", "scope",
               "overrides", "tier", "kpi_spec", "compute", "products", "domains", "tests"]


def test_minimal_contract_has_every_key_in_fixed_order():
    kpis = {"cd": {"unit": "-"}}
    rec = solver._normalize_manifest({"name": "N", "kpis": kpis})
    assert list(rec) == RECORD_KEYS
    assert rec["kpi_spec"]["kpis"] is kpis
    assert (rec["version"], rec["domain"], rec["kind"], rec["origin"], rec["tier"]) == \
        ("unknown", "unknown", "physics", "external", "community")
    assert rec["entrypoint"] == ["python", "/solver/run.py", "/case"]
    assert rec["scope"] == {"products": [], "sub_components": []}
    assert rec["compute"] == {"parallelism": "none", "default_cores": None, "requirements": {}, "arch": None}
    assert (rec["products"], rec["domains"], rec["tests"], rec["overrides"]) == ({}, [], {}, {})


def test_optional_keys_take_their_places():
    rec = solver._normalize_manifest(
        {"service": {"name": "svc", "port": 1}, "display_metadata": {"icon": "x"}, "name": "N",
         "kpis": {"cd": {}}}, image="reg/x:1")
    keys = list(rec)
    assert keys[:12] == RECORD_KEYS[:11] + ["image"]
    assert keys[-4:] == ["domains", "display_metadata", "tests", "service"]
    assert rec["image"] == "reg/x:1" and rec["service"] == {"name": "svc", "port": 1}
    assert "service" not in solver._normalize_manifest({"name": "N", "kpis": {"a": {}}, "service": {"port": 1}})


@pytest.mark.parametrize("doc, image, who", [
    ({"name": "N"}, "reg/x:1", "reg/x:1"),
    ({"name": "N", "kpis": {}}, None, "solver"),
    ({"name": "N", "kpis": ["cd"]}, "", "solver"),
])
def test_contract_without_kpis_is_the_error_mapping(doc, image, who):
    out = solver._normalize_manifest(doc, image=image)
    assert list(out) == ["status", "class", "message"]
    assert out["status"] == "error" and out["class"] == "configuration"
    assert out["message"].startswith(f"No 'kpis' section in solver.yaml for {who}. Every solver must")
    assert out["message"].endswith(" for the spec.")


@pytest.mark.parametrize("extra, key, expected", [
    ({"version": 2}, "version", "2"),
    ({"version": None}, "version", "None"),
    ({"kind": None}, "kind", None),
    ({"description": 12}, "description", 12),
])
def test_scalar_conversions(extra, key, expected):
    rec = solver._normalize_manifest({"name": "N", "kpis": {"a": {}}, **extra})
    assert rec[key] == expected


def test_products_inputs_and_domains():
    doc = {"name": "N", "kpis": {"a": {}}, "domain": "aero", "products": {
        "car": {"domain": "cfd", "description": 12, "inputs": {
            "plain": {}, "Float": {"type": "Float"}, "wide": {"type": "int64"}, "junk": "x",
            **{t: {"type": t, "default": 1, "description": None} for t in
               ("int", "float", "bool", "str", "list", "path")}}},
        "bus": {"domain": "aero"},
        "van": {"domain": "cfd"},
        "skipped": "not a mapping",
    }}
    rec = solver._normalize_manifest(doc)
    assert rec["domains"] == ["cfd", "aero"] and rec["domain"] == "cfd"
    assert list(rec["products"]) == ["car", "bus", "van"]
    car = rec["products"]["car"]
    assert list(car) == ["inputs", "description", "domain"] and car["description"] == "12"
    assert list(car["inputs"]) == ["plain", "int", "float", "bool", "str", "list", "path"]
    assert car["inputs"]["plain"] == {"type": "float", "default": None, "min": None, "max": None,
                                      "description": ""}
    assert car["inputs"]["int"]["description"] == "None"
    assert rec["products"]["bus"] == {"inputs": {}, "description": "", "domain": "aero"}


def test_product_without_domain_stays_unroutable(caplog_solver):
    rec = solver._normalize_manifest({"name": "N", "kpis": {"a": {}}, "products": {
        "a": {"domain": "aero"}, "b": {}, "c": {"domain": "aero"}}})
    assert rec["domains"] == ["aero"] and list(rec["products"]) == ["a", "b", "c"]
    assert "solver N: product 'b' has no 'domain' declared — unroutable" in caplog_solver.text


def test_compute_keeps_its_four_keys():
    rec = solver._normalize_manifest({"name": "N", "kpis": {"a": {}},
                                      "compute": {"requirements": {"ram_gb": 8}, "extra": 1}})
    assert rec["compute"] == {"parallelism": "none", "default_cores": None,
                              "requirements": {"ram_gb": 8}, "arch": None}


@pytest.mark.parametrize("extra, check", [
    ({"compute": None}, lambda r: r["compute"]["parallelism"] == "none"),
    ({"products": {"car": {"domain": "aero", "inputs": ["speed"]}}},
     lambda r: r["products"]["car"]["inputs"] == {} and r["domains"] == ["aero"]),
    ({"products": {"car": {"domain": "aero", "inputs": {"a": {"type": ["int"]}, "b": {"type": "int"}}}}},
     lambda r: list(r["products"]["car"]["inputs"]) == ["b"]),
    ({"products": {"car": {"domain": 7}, "bus": {"domain": "aero"}}},
     lambda r: r["domains"] == ["aero"] and r["products"]["car"]["domain"] is None),
], ids=["compute-null", "inputs-list", "type-list", "domain-number"])
def test_malformed_parts_are_dropped_with_a_warning(caplog_solver, extra, check):
    rec = solver._normalize_manifest({"name": "Bad", "kpis": {"a": {}}, **extra})
    assert check(rec)
    warnings = [r.getMessage() for r in caplog_solver.records if r.levelname == "WARNING"]
    assert any(m.startswith("solver Bad:") for m in warnings)


def test_normalisation_arguments():
    with pytest.raises(KeyError, match="name"):
        solver._normalize_manifest({"kpis": {"a": {}}})
    with pytest.raises(TypeError, match="manifest"):
        solver._normalize_manifest([("name", "x")])
    with pytest.raises(TypeError, match="image"):
        solver._normalize_manifest({"name": "N", "kpis": {"a": {}}}, image=3)


def test_records_are_independent():
    doc = {"name": "N", "kpis": {"a": {}}}
    one, two = solver._normalize_manifest(doc), solver._normalize_manifest(doc)
    one["entrypoint"].append("--x")
    assert two["entrypoint"] == ["python", "/solver/run.py", "/case"]


def test_tests_section():
    raw = {
        "ok": {"description": "fine", "parameters": {"n": 1, "s": "x", "b": True, "f": 1.5},
               "products": ["car", 7]},
        "null-param": {"parameters": {"a": None}},
        "list-param": {"parameters": {"a": [1]}},
        "map-param": {"parameters": {"a": {"b": 1}}},
        "params-list": {"parameters": [1]},
        "string-products": {"products": "car"},
        7: {"description": None},
        "not-a-mapping": "x",
    }
    tests = solver._parse_tests_section(raw)
    assert list(tests) == ["ok", "string-products", "7"]
    assert tests["ok"] == {"description": "fine", "parameters": {"n": 1, "s": "x", "b": True, "f": 1.5},
                           "products": ["car", "7"]}
    assert tests["string-products"] == {"description": "", "parameters": {}, "products": []}
    assert tests["7"]["description"] == "None"
    for raw in (None, ["a"], "x"):
        assert solver._parse_tests_section(raw) == {}


@pytest.mark.parametrize("text, result, message", [
    (None, None, "No /solver/solver.yaml in reg/x:1"),
    ("", None, "No /solver/solver.yaml in reg/x:1"),
    ("- a\n- b\n", None, "solver.yaml in reg/x:1 missing required 'name' field"),
    ("kpis: {a: {}}\n", None, "solver.yaml in reg/x:1 missing required 'name' field"),
    ("name: x\nkpis:\n\t a: 1\n", None, "Invalid solver.yaml in reg/x:1"),
    ("name:\nkpis: {a: {}}\n", "record", None),
    ("name: x\n", "error", None),
])
def test_extract_solver_manifest(reg, caplog_solver, text, result, message):
    reg.images(present=["reg/x:1"], files={} if text is None else {"reg/x:1": text})
    out = solver.extract_solver_manifest("reg/x:1")
    if result is None:
        assert out is None
    elif result == "record":
        assert out["name"] is None and out["image"] == "reg/x:1"
    else:
        assert out["status"] == "error" and "reg/x:1" in out["message"]
    if message:
        assert message in caplog_solver.text


def test_extract_refuses_option_like_images_and_non_text(reg):
    assert solver.extract_solver_manifest("--privileged") is None
    assert reg.fake_bin.calls("docker") == []
    with pytest.raises(TypeError, match="image"):
        solver.extract_solver_manifest(None)


def test_extract_reads_the_whole_contract(reg):
    reg.images(present=["reg/x:1"], files={"reg/x:1": contract("X", domains=("aero", "dynamics"))})
    rec = solver.extract_solver_manifest("reg/x:1")
    assert rec["name"] == "X" and rec["domains"] == ["aero", "dynamics"] and rec["image"] == "reg/x:1"
