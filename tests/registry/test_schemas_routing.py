import pytest

import torvel_platform.core.solver as solver


def record(name, domains, kpis, **extra):
    """A user-registry entry that carries its contract (a thin record that serves)."""
    return {"name": name, "domains": list(domains), "kpi_spec": {"kpis": kpis}, **extra}


def test_no_domains_anywhere(reg):
    reg.user({"x": record("X", [], {"cd": {}})})
    assert solver.get_domain_schemas() == {}
    assert solver.get_domain_schema("dynamics") is None
    assert solver.get_domain_kpi_keys("dynamics") == []
    assert solver.get_domain_kpi_units("dynamics") == {}
    assert solver.get_all_kpi_keys() == set()
    assert solver.get_kpi_domains("cd") == set()
    assert solver.get_kpi_display_name("cd") == "cd"


def test_schemas_first_definition_wins_in_view_order(reg):
    reg.defaults({"b": record("B", ["aero"], {"cd": {"unit": "-", "direction": "minimize", "name": "Drag"},
                                               "cl": {}})})
    reg.user({"a": record("A", ["aero", "dynamics"], {"cd": {"unit": "counts", "direction": "maximize"},
                                                       "yaw": {"unit": 7, "direction": "sideways"},
                                                       "note": "not a mapping"}, kind="surrogate")})
    schemas = solver.get_domain_schemas()
    assert list(schemas) == ["aero", "dynamics"]
    aero = schemas["aero"]
    assert list(aero) == ["kpis", "history_prefix", "source_prefix"]
    assert aero["kpis"] == {
        "cd": {"usd_attr": "torvel:current:cd", "unit": "-", "direction": "minimize"},
        "cl": {"usd_attr": "torvel:current:cl", "unit": "", "direction": "neutral"},
        "yaw": {"usd_attr": "torvel:current:yaw", "unit": "7", "direction": "sideways"},
    }
    assert aero["history_prefix"] == "domain=aero" and aero["source_prefix"] == "simulated"
    dyn = schemas["dynamics"]
    assert dyn["history_prefix"] == "type=dynamics" and dyn["extra_metadata"] == ["manoeuvre"]
    assert list(dyn["kpis"]) == ["cd", "yaw"]
    assert solver.get_domain_kpi_keys("aero") == ["cd", "cl", "yaw"]
    assert solver.get_domain_kpi_units("aero") == {"cd": "-", "cl": "", "yaw": "7"}
    assert solver.get_all_kpi_keys() == {"cd", "cl", "yaw"}
    assert solver._domain_kpis("aero") == ["cd", "cl", "yaw", "note"]
    assert solver.get_kpi_display_name("cd") == "Drag"
    assert solver.get_domain_schemas() is not schemas


def test_history_prefix_follows_the_first_solver(reg):
    reg.user({"a": record("A", ["cfd"], {"cd": {}}, kind="surrogate"),
              "b": record("B", ["cfd"], {"cl": {}}, kind="physics")})
    assert solver.get_domain_schema("cfd")["history_prefix"] == "type=cfd"
    assert "extra_metadata" not in solver.get_domain_schema("cfd")


@pytest.mark.parametrize("key, domains", [
    ("cd", {"aero", "dynamics"}),
    ("cd_min", {"aero", "dynamics"}),
    ("cd_max", {"aero", "dynamics"}),
    ("cd_nominal", {"aero", "dynamics"}),
    ("cd_min_max", set()),
    ("cd_max_min", {"aero", "dynamics"}),
    ("lift_max", set()),
    ("lift_max_raw", set()),
])
def test_kpi_domains_strip_suffixes_once(reg, key, domains):
    reg.user({"a": record("A", ["aero", "dynamics"], {"cd": {}, "cd_min_max": {}, "lift_max": {},
                                                       "lift_max_raw": "x"})})
    assert solver.get_kpi_domains(key) == domains


def test_display_name_of_a_solver_without_domains(reg):
    reg.user({"a": record("A", [], {"cd": {"name": "Drag coefficient"}})})
    assert solver.get_kpi_display_name("cd") == "Drag coefficient"
    assert solver.get_kpi_display_name("cd_max") == "cd_max"
    assert solver.get_domain_schemas() == {}


def test_kpi_domain_map_is_kept_until_invalidated(reg):
    reg.user({"a": record("A", ["aero"], {"cd": {}})})
    found = solver.get_kpi_domains("cd")
    assert found == {"aero"} and solver.get_kpi_domains("cd") is found
    reg.user({"a": record("A", ["aero"], {"cd": {}}), "b": record("B", ["dynamics"], {"cd": {}})})
    solver._registry_reload()
    assert solver.get_kpi_domains("cd") == {"aero"}
    solver.invalidate_solver_cache("unrelated")
    assert solver.get_kpi_domains("cd") == {"aero", "dynamics"}


def test_kpi_domain_map_is_installed_only_when_complete(reg, monkeypatch):
    reg.user({"a": record("A", ["aero"], {"cd": {}})})

    real = solver.get_domain_schemas

    def failing():
        raise RuntimeError("schema build failed")

    monkeypatch.setattr(solver, "get_domain_schemas", failing)
    with pytest.raises(RuntimeError):
        solver.get_kpi_domains("cd")
    assert solver._kpi_domains_cache is None
    monkeypatch.setattr(solver, "get_domain_schemas", real)
    assert solver.get_kpi_domains("cd") == {"aero"}


def test_malformed_records_do_not_break_queries(reg, caplog_solver):
    reg.user({
        "bad-domains": {"name": "BD", "domains": [7, "", "aero"], "kpi_spec": {"kpis": {"cd": {}}}},
        "domains-text": {"name": "DT", "domains": "aero", "kpi_spec": {"kpis": {"cl": {}}}},
        "kpis-list": {"name": "KL", "domains": ["aero"], "kpi_spec": {"kpis": ["x"]}},
        "spec-text": {"name": "ST", "domains": ["aero"], "kpi_spec": "x"},
        "no-name": {"domains": ["aero"]},
    }, )
    reg.defaults(domains={"aero": {"status": "active"}, 3: {"status": "odd"}})
    assert list(solver.get_domain_schemas()) == ["aero"]
    assert solver._domain_kpis("aero") == ["cd"]
    assert [s["domain_alias"] for s in solver._solvers_for_domain("aero")] == \
        ["bad-domains", "kpis-list", "spec-text", "no-name"]
    assert [d["domain"] for d in solver.list_domains()] == ["aero"]
    assert solver.find_solver("aero", "no-name")["domain_alias"] == "no-name"
    assert solver.get_kpi_domains("cd") == {"aero"}
    assert solver.get_kpi_display_name("x") == "x"


def test_merge_solver_kpis_argument_types():
    schemas = {}
    solver._merge_solver_kpis(schemas, {"kind": "physics"}, "aero", {"kpis": {"cd": {"unit": "-"}}})
    assert schemas["aero"]["kpis"]["cd"]["unit"] == "-"
    for args, name in [(([], {}, "a", {}), "schemas"), (({}, None, "a", {}), "cfg"),
                       (({}, {}, 7, {}), "domain"), (({}, {}, "a", []), "kpi_spec")]:
        with pytest.raises(TypeError, match=name):
            solver._merge_solver_kpis(*args)


# ---------------------------------------------------------------- routing

def test_domain_records(reg):
    reg.defaults({"b": record("Bee", ["aero"], {"cd": {}})},
                 domains={"aero": {"status": "active"}, "thermal": {}, "dynamics": {"status": "beta"}})
    reg.user({"a": record("b", ["aero", "acoustics"], {"cl": {}, "cd": {}})})
    domains = solver.list_domains()
    assert [d["domain"] for d in domains] == ["aero", "thermal", "dynamics"]
    aero = domains[0]
    assert list(aero) == ["domain", "kpis", "status", "solvers", "default_solver"]
    assert aero["kpis"] == ["cd", "cl"] and aero["status"] == "active"
    assert [(s["domain_alias"], s["_key"], s["name"]) for s in aero["solvers"]] == \
        [("b", "b", "Bee"), ("a", "a", "b")]
    assert aero["default_solver"] == "b"
    assert domains[1] == {"domain": "thermal", "kpis": [], "status": "planned", "solvers": [],
                          "default_solver": None}
    assert solver.get_domain("thermal") is None
    assert solver.get_domain("dynamics")["status"] == "beta"
    assert solver.get_domain("acoustics") is None
    assert solver.default_solver_for("acoustics")["domain_alias"] == "a"


def test_routing_copies_share_nested_values(reg):
    reg.user({"a": record("A", ["aero"], {"cd": {}})})
    entry = solver._all_solvers()["a"]
    copy = solver.default_solver_for("aero")
    assert copy is not entry and "_key" not in entry
    assert copy["kpi_spec"] is entry["kpi_spec"]


@pytest.mark.parametrize("query, expected", [
    ("b", "a"),          # A's name equals B's alias: A comes first and wins
    ("Bee", "b"),
    ("a", "a"),
    ("A", None),
    ("B", None),
    ("zzz", None),
])
def test_find_solver_first_match_in_view_order(reg, query, expected):
    reg.user({"a": record("b", ["aero"], {"cd": {}}), "b": record("Bee", ["aero"], {"cd": {}}),
              "c": record("c", ["dynamics"], {"cd": {}})})
    found = solver.find_solver("aero", query)
    if expected is None:
        assert found is None
    else:
        assert found["domain_alias"] == expected and "_key" not in found


def test_find_solver_ignores_other_domains(reg):
    reg.user({"c": record("C", ["dynamics"], {"cd": {}})})
    assert solver.find_solver("aero", "c") is None
    assert solver._solvers_for_domain("aero") == [] and solver.default_solver_for("aero") is None


@pytest.mark.parametrize("fn, args", [
    (solver.get_domain, (None,)), (solver._solvers_for_domain, (1,)), (solver.default_solver_for, (b"x",)),
    (solver.find_solver, ("aero", None)), (solver.get_kpi_domains, (None,)),
    (solver.get_domain_schema, (3,)), (solver.invalidate_solver_cache, (3,)),
])
def test_text_parameters_refuse_other_types(fn, args):
    with pytest.raises(TypeError):
        fn(*args)
