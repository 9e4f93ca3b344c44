import pytest

import torvel_platform.core.solver as solver
from support.httpserver import Response
from support.registry_docs import contract, dump

IMG = "reg/aero:1"


def test_unknown_alias_and_empty_entry(reg):
    reg.defaults({"empty": {}})
    assert solver.get_solver_config("nope") is None
    assert solver.get_solver_config("empty") is None
    assert solver._all_enriched() == {}
    assert solver._IN_MEMORY_CACHE == {}
    with pytest.raises(TypeError, match="alias"):
        solver.get_solver_config(None)


def test_entry_without_image_or_endpoint_is_thin_and_uncached(reg):
    reg.user({"x": {"name": "X", "domains": ["aero"], "image": "", "endpoint": ""}})
    entry = solver._all_solvers()["x"]
    assert solver.get_solver_config("x") is entry
    assert solver._IN_MEMORY_CACHE == {} and reg.fake_bin.calls("docker") == []


def test_local_image_is_enriched_once(reg):
    reg.defaults({"aero": {"image": IMG, "tier": "builtin", "cert": {"x": 1}}})
    reg.images(present=[IMG], files={IMG: contract("Aero")})
    rec = solver.get_solver_config("aero")
    assert rec["name"] == "Aero" and rec["image"] == IMG
    assert (rec["tier"], rec["origin"]) == ("builtin", "internal")
    assert "cert" not in rec
    assert list(rec).index("origin") == 5 and list(rec).index("image") == 11 and list(rec).index("tier") == 16
    assert solver.get_solver_config("aero") is rec
    assert solver._IN_MEMORY_CACHE["aero"] is rec
    assert len(reg.inspect_calls()) == 1


@pytest.mark.parametrize("entry, tier, origin", [
    ({}, "community", "external"),
    ({"tier": "validated"}, "validated", "external"),
    ({"tier": "community", "origin": "internal"}, "community", "internal"),
    ({"tier": "builtin"}, "builtin", "internal"),
])
def test_tier_and_origin(reg, entry, tier, origin):
    reg.defaults({"s": {"image": IMG, **entry}})
    reg.images(present=[IMG], files={IMG: contract()})
    rec = solver.get_solver_config("s")
    assert (rec["tier"], rec["origin"]) == (tier, origin)


def test_absent_image_caches_the_thin_record_until_invalidated(reg):
    reg.defaults({"aero": {"image": IMG}})
    thin = solver.get_solver_config("aero")
    assert thin is solver._all_solvers()["aero"]
    reg.images(present=[IMG], files={IMG: contract("Aero")})  # pulled later
    assert solver.get_solver_config("aero") is thin
    assert len(reg.inspect_calls()) == 1

    solver._kpi_domains_cache = {"cd": {"aero"}}
    assert solver.invalidate_solver_cache("aero") is None
    assert solver._kpi_domains_cache is None
    rec = solver.get_solver_config("aero")
    assert rec["name"] == "Aero" and solver.get_solver_config("aero") is rec


@pytest.mark.parametrize("files", [{}, {IMG: "name: x\n"}, {IMG: "not: [valid\n"}],
                         ids=["no-contract", "no-kpis", "bad-yaml"])
def test_unreadable_contract_of_local_image_is_not_cached(reg, files):
    reg.defaults({"aero": {"image": IMG}})
    reg.images(present=[IMG], files=files)
    assert solver.get_solver_config("aero") is solver._all_solvers()["aero"]
    solver.get_solver_config("aero")
    assert "aero" not in solver._IN_MEMORY_CACHE
    assert len(reg.inspect_calls()) == 2


def test_mirrored_image_is_read_from_the_mirror(reg):
    reg.user({"aero": {"name": "A", "image": "orig/aero:1", "cert": {"payload": "p"}}})
    reg.mirror({"aero": IMG})
    reg.images(present=[IMG], files={IMG: contract("Mirrored")})
    rec = solver.get_solver_config("aero")
    assert rec["name"] == "Mirrored" and rec["image"] == IMG
    assert "mirrored_from" not in rec and "cert" not in rec


def test_contract_that_fails_to_normalise_falls_back(reg, monkeypatch, caplog_solver):
    reg.defaults({"aero": {"image": IMG, "domains": ["aero"]}, "ok": {"image": "reg/ok:1"}})
    reg.images(present=[IMG, "reg/ok:1"], files={IMG: contract("Aero"), "reg/ok:1": contract("Ok")})

    def broken(manifest, image=None):
        if manifest["name"] == "Aero":
            raise AttributeError("boom")
        return real(manifest, image=image)

    real = solver._normalize_manifest
    monkeypatch.setattr(solver, "_normalize_manifest", broken)
    enriched = solver._all_enriched()
    assert enriched["aero"] is solver._all_solvers()["aero"]
    assert enriched["ok"]["name"] == "Ok"
    assert "Solver 'aero': its contract could not be read (AttributeError: boom)" in caplog_solver.text
    assert [d["domain"] for d in solver.list_domains()] == []


def test_invalidate_all(reg):
    reg.defaults({"a": {"image": "reg/a"}, "b": {"image": "reg/b"}})
    solver._all_enriched()
    assert set(solver._IN_MEMORY_CACHE) == {"a", "b"}
    solver.invalidate_solver_cache()
    assert solver._IN_MEMORY_CACHE == {}
    assert solver.invalidate_solver_cache("never-seen") is None


def test_image_presence(reg):
    reg.images(present=[IMG])
    assert solver._image_available_locally(IMG) is True
    assert solver._image_available_locally("reg/other:1") is False
    assert reg.inspect_calls() == [["image", "inspect", IMG], ["image", "inspect", "reg/other:1"]]
    assert solver._image_available_locally("-x") is False
    reg.fake_bin.remove("docker")
    assert solver._image_available_locally(IMG) is False


def test_client_that_cannot_start_reaches_the_caller_and_caches_nothing(reg, fake_bin, monkeypatch):
    fake_bin.remove("docker")
    client = fake_bin.bin_dir / "docker"
    client.write_text("#!/bin/sh\nexit 0\n")
    client.chmod(0o644)    # not executable
    monkeypatch.setenv("PATH", str(fake_bin.bin_dir))
    reg.defaults({"aero": {"image": IMG}})
    with pytest.raises(PermissionError):
        solver.get_solver_config("aero")
    assert solver._IN_MEMORY_CACHE == {}


def test_hanging_image_inspect_counts_as_absent(reg, monkeypatch):
    monkeypatch.setattr(solver, "_IMAGE_INSPECT_TIMEOUT", 0.5)
    reg.fake_bin.configure("docker", override={"image inspect": {"sleep": 30}})
    assert solver._image_available_locally(IMG) is False


# ---------------------------------------------------------------- endpoints

@pytest.fixture
def endpoint(reg, http_server):
    http_server.route("/svc/solver.yaml", body=dump(contract("Served", domains=("aero",))))
    return http_server


def test_endpoint_contract_is_enriched_and_cached(reg, endpoint):
    reg.user({"svc": {"endpoint": endpoint.url + "/svc//", "image": IMG, "tier": "validated"}})
    reg.images(present=[IMG], files={IMG: contract("FromImage")})
    rec = solver.get_solver_config("svc")
    assert rec["name"] == "Served" and "image" not in rec
    assert (rec["endpoint"], rec["tier"], rec["origin"]) == (endpoint.url + "/svc//", "validated", "external")
    assert list(rec)[-1] == "endpoint"
    assert solver.get_solver_config("svc") is rec
    assert [r.path for r in endpoint.requests] == ["/svc/solver.yaml"]
    assert reg.fake_bin.calls("docker") == []


@pytest.mark.parametrize("route, debug_line", [
    (Response(404, "missing"), True),
    (Response(302, "", headers={"Location": "/svc/solver.yaml"}), True),
    (Response(500, "oops"), True),
    (Response(200, "- a\n- b\n"), False),
    (Response(200, "name: [unclosed\n"), True),
    (Response(200, "name: x\n"), False),
], ids=["404", "redirect", "500", "list", "bad-yaml", "no-kpis"])
def test_failing_endpoint_gives_the_thin_record_uncached(reg, http_server, caplog_solver, route, debug_line):
    http_server.route("/svc/solver.yaml", body=dump(contract("Served")))
    http_server.route("/bad/solver.yaml", route)
    reg.user({"svc": {"endpoint": http_server.url + "/bad", "image": IMG}})
    reg.images(present=[IMG], files={IMG: contract("FromImage")})
    thin = solver._all_solvers()["svc"]
    assert solver.get_solver_config("svc") is thin
    assert solver.get_solver_config("svc") is thin
    assert "svc" not in solver._IN_MEMORY_CACHE
    assert [r.path for r in http_server.requests] == ["/bad/solver.yaml"] * 2
    assert reg.fake_bin.calls("docker") == []
    fetch_lines = [r for r in caplog_solver.records if "Endpoint manifest fetch failed" in r.getMessage()]
    assert bool(fetch_lines) == debug_line
    if debug_line:
        assert fetch_lines[0].exc_info is not None


@pytest.mark.parametrize("body, extra, why", [
    ("kpis: {cd: {}}\n", {}, "could not be normalised (KeyError"),
    (dump(contract("Served")), {"origin": None}, "Argument 'origin' has incorrect type (expected str, got NoneType)"),
    (dump(contract("Served")), {"tier": 5}, "Argument 'tier' has incorrect type (expected str, got int)"),
], ids=["served-without-name", "origin-null", "tier-number"])
def test_endpoint_record_that_cannot_be_built_falls_back_with_a_warning(reg, http_server, caplog_solver,
                                                                       body, extra, why):
    http_server.route("/svc/solver.yaml", body=body)
    entry = {"endpoint": http_server.url + "/svc", **extra}
    reg.user({"svc": entry, "ok": {"name": "Ok", "domains": ["aero"]}})
    assert solver.get_solver_config("svc") == entry
    assert "svc" not in solver._IN_MEMORY_CACHE
    assert list(solver._all_enriched()) == ["svc", "ok"]
    assert why in caplog_solver.text


def test_enrich_from_endpoint_arguments(reg, endpoint):
    base = {"endpoint": endpoint.url + "/svc"}
    rec = solver._enrich_from_endpoint(base, "community", "external")
    assert rec["name"] == "Served" and rec is not base
    assert solver._enrich_from_endpoint({"endpoint": ""}, "t", "o") == {"endpoint": ""}
    for args, name in ([[], "t", "o"], "base"), (({}, None, "o"), "tier"), (({}, "t", 3), "origin"):
        with pytest.raises(TypeError, match=name):
            solver._enrich_from_endpoint(*args)


def test_unreachable_endpoint(reg, caplog_solver):
    assert solver._fetch_endpoint_manifest("http://127.0.0.1:9") is None
    assert "Endpoint manifest fetch failed for http://127.0.0.1:9" in caplog_solver.text


def test_one_query_looks_each_alias_up_once(reg, http_server):
    http_server.route("/dead/solver.yaml", Response(503, "down"))
    reg.defaults({"dead": {"endpoint": http_server.url + "/dead", "domains": ["aero"], "name": "Dead"},
                  "local": {"image": IMG}},
                 domains={"aero": {"status": "active"}, "dynamics": {}})
    # A third solver with a product description, so the product queries go on
    # to the domain's default solver after their first walk.
    served = contract("Served", products={"sedan": {"domain": "aero", "description": "Sedan"}})
    http_server.route("/live/solver.yaml", body=dump(served))
    reg.user({"live": {"endpoint": http_server.url + "/live"}})
    reg.images(present=[IMG], files={IMG: "not: [yaml\n"})
    queries = [solver.list_domains, solver.get_domain_schemas, lambda: solver.get_domain("aero"),
               lambda: solver.get_kpi_display_name("cd"), solver._all_enriched,
               lambda: solver.find_solver("aero", "x"), lambda: solver.get_domain_kpi_units("aero"),
               solver.get_all_kpi_keys, lambda: solver.default_solver_for("aero"),
               lambda: solver._domain_kpis("aero"), lambda: solver.get_kpi_domains("cd"),
               lambda: solver.get_product_description("sedan"), solver.tests_catalog,
               lambda: solver.get_solvers_for_product("sedan"), lambda: solver.get_product_domain("sedan")]
    for i, query in enumerate(queries, start=1):
        query()
        dead = [r for r in http_server.requests if r.path == "/dead/solver.yaml"]
        assert len(dead) == i
        assert len(reg.inspect_calls()) == i


def test_record_becomes_enriched_once_the_endpoint_answers(reg, http_server):
    reg.defaults({"svc": {"endpoint": http_server.url + "/svc"}}, domains={"aero": {}})
    assert solver.list_domains()[0]["solvers"] == []
    http_server.route("/svc/solver.yaml", body=dump(contract("Served")))
    assert solver.default_solver_for("aero")["domain_alias"] == "svc"
    assert solver.list_domains()[0]["default_solver"] == "svc"
