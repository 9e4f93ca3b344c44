import multiprocessing
import os
import textwrap

import pytest
import yaml

import torvel_platform.core.solver as solver



def bump_mtime(path, seconds=10):
    st = path.stat()
    os.utime(path, (st.st_atime, st.st_mtime + seconds))


def test_builtins_only_view_is_cached_without_reading(reg, monkeypatch):
    reg.defaults({"b": {"image": "img/b"}, "a": {"image": "img/a"}})
    view = solver._registry()
    assert list(view) == ["b", "a"]
    assert solver._registry_mtime == (0.0, 0.0)

    def no_read():
        raise AssertionError("the cached view must not read files")

    monkeypatch.setattr(solver, "_load_defaults", no_read)
    assert solver._all_solvers() is view


def test_view_order_and_shadowed_user_solver(reg, caplog_solver):
    reg.defaults({"z": {"image": "img/z", "tier": "builtin"}, "a": {"image": "img/a"}})
    reg.user({"m": {"name": "M"}, "z": {"name": "user z"}, "b": {"name": "B"}})
    assert solver.all_solver_aliases() == ["z", "a", "m", "b"]
    assert solver._all_solvers()["z"] == {"image": "img/z", "tier": "builtin"}
    assert "User solver 'z' shadows built-in — skipped" in caplog_solver.text
    assert "z" in solver._load_user_registry()


def test_modification_times_key_the_view(reg):
    reg.defaults({"a": {"image": "img/a"}})
    reg.user({"u": {"name": "U"}})
    first = solver._registry()
    assert solver._registry() is first
    assert solver._registry_mtime == (reg.user_file.stat().st_mtime, 0.0)

    reg.user({"u": {"name": "U"}, "v": {"name": "V"}})
    bump_mtime(reg.user_file)
    second = solver._registry()
    assert second is not first and list(second) == ["a", "u", "v"]

    reg.mirror({"a": "mirror/a:1"})
    assert solver._registry()["a"]["image"] == "mirror/a:1"
    reg.mirror_file.unlink()
    assert solver._registry()["a"]["image"] == "img/a"

    # The defaults file is not part of the key.
    reg.defaults({"a": {"image": "img/a"}, "new": {"image": "img/new"}})
    assert "new" not in solver._registry()
    solver._registry_reload()
    assert solver._registry_cache is None and solver._registry_mtime == (0.0, 0.0)
    assert "new" in solver._registry()


def test_mirror_rewrites_keep_place_and_declared_image(reg, caplog_solver):
    reg.defaults({"a": {"image": "img/a", "tier": "builtin"}, "svc": {"endpoint": "http://x"},
                  "7": {"image": "img/seven"}, "b": {"image": "img/b"}})
    reg.mirror(text=textwrap.dedent("""\
        a: mirror/a:1
        7: mirror/seven
        b: "  spaced  "
        svc: mirror/svc
        ghost: mirror/ghost
        n: 3
        e: ""
        w: "   "
    """))
    view = solver._registry()
    assert list(view) == ["a", "svc", "7", "b"]
    assert view["a"] == {"image": "mirror/a:1", "tier": "builtin", "mirrored_from": "img/a"}
    assert view["7"]["image"] == "mirror/seven"
    assert view["b"]["image"] == "  spaced  "
    assert "image" not in view["svc"]
    assert solver._load_defaults()["solvers"]["a"]["image"] == "img/a"
    assert "Registry mirror names unknown solver 'ghost' - ignored" in caplog_solver.text
    assert "Registry mirror names 'svc', which declares no image - ignored" in caplog_solver.text
    assert set(solver._load_mirror()) == {"a", "7", "b", "svc", "ghost"}


@pytest.mark.parametrize("text, mirrored", [
    ("solvers:\n  a: mirror/a\nb: mirror/b\n", {"a"}),
    ("solvers: text\na: mirror/a\n", {"a", "solvers"}),
])
def test_mirror_nested_or_flat(reg, text, mirrored):
    reg.mirror(text=text)
    assert set(solver._load_mirror()) == mirrored


@pytest.mark.parametrize("target, text, message", [
    ("user", "solvers: [unclosed\n", "Invalid solver registry YAML"),
    ("user", "", None),
    ("user", "- a\n- b\n", None),
    ("mirror", "a: [unclosed\n", "Invalid registry mirror YAML at"),
    ("mirror", "- a\n", "is not a mapping - ignored"),
    ("defaults", "solvers: {a: [unclosed\n", "Invalid solver defaults YAML"),
])
def test_unusable_files_are_empty_with_their_message(reg, caplog_solver, target, text, message):
    reg.defaults({"builtin": {"image": "img/b"}})
    getattr(reg, target)(text=text)
    view = solver._registry()
    expected = [] if target == "defaults" else ["builtin"]
    assert list(view) == expected
    if message:
        assert message in caplog_solver.text
    else:
        assert not [r for r in caplog_solver.records if r.levelname == "WARNING"]


def test_missing_defaults_warn_at_every_read(reg, caplog_solver):
    reg.defaults_file.unlink()
    reg.user({"u": {"name": "U"}})
    assert list(solver._registry()) == ["u"]
    assert solver._domain_meta() == {}
    assert solver._domain_meta() == {}
    hits = [r for r in caplog_solver.records if "Built-in solver defaults not found" in r.getMessage()]
    assert len(hits) == 3 and str(reg.defaults_file) in hits[0].getMessage()


def test_undecodable_registry_raises(reg):
    reg.user_file.write_bytes(b"solvers:\n  a: {name: \xff}\n")
    with pytest.raises(UnicodeDecodeError):
        solver._all_solvers()


def test_numeric_registry_key_is_its_text(reg):
    reg.user(text="solvers:\n  7: {name: Seven, domains: [aero], kpi_spec: {kpis: {cd: {}}}}\n")
    assert solver.all_solver_aliases() == ["7"]
    assert solver.get_solver_config("7")["name"] == "Seven"
    assert list(solver._all_enriched()) == ["7"]
    assert solver.find_solver("aero", "7")["domain_alias"] == "7"


def test_malformed_entries_are_left_out(reg, caplog_solver):
    reg.user(text="solvers:\n  bad: just text\n  good: {name: G}\n")
    assert solver.all_solver_aliases() == ["good"]
    assert "Solver 'bad' in the user registry is not a mapping" in caplog_solver.text


def test_domain_meta(reg):
    reg.defaults(domains={"aero": {"status": "active"}, "thermal": {}})
    assert solver._domain_meta() == {"aero": {"status": "active"}, "thermal": {}}
    reg.defaults_file.write_text("solvers: {}\n")
    assert solver._domain_meta() == {}


def test_save_writes_sorted_unicode_atomically(reg):
    reg.user(text="solvers: {}\nextra: dropped\n")
    solver._save_user_registry({"zeta": {"name": "Z", "description": "Prüfstand"}, "alpha": {"name": "A"}})
    text = reg.user_file.read_text(encoding="utf-8")
    assert text.index("alpha") < text.index("zeta")
    assert "Prüfstand" in text and "extra" not in text
    assert yaml.safe_load(text) == {"solvers": {"alpha": {"name": "A"},
                                                "zeta": {"description": "Prüfstand", "name": "Z"}}}
    leftovers = [p.name for p in reg.home.iterdir() if p.name.endswith(".tmp")]
    assert leftovers == []


def test_save_creates_the_folder_and_refuses_non_mappings(reg, tmp_path, monkeypatch):
    target = tmp_path / "fresh" / "deeper" / "solvers-registry.yaml"
    monkeypatch.setattr(solver, "_REGISTRY_FILE", target)
    solver._save_user_registry({})
    assert yaml.safe_load(target.read_text()) == {"solvers": {}}
    for bad in (None, [("a", {})]):
        with pytest.raises(TypeError, match="solvers"):
            solver._save_user_registry(bad)


BROKEN_REGISTRIES = [
    pytest.param("solvers:\n  a: {name: [unclosed\n", "does not parse", [], id="syntax"),
    pytest.param("- a\n- b\n", "not a mapping at the top level", [], id="list"),
    pytest.param("solvers: [a, b]\n", "'solvers' that is not a mapping", [], id="solvers-list"),
    pytest.param("solvers: text\n", "'solvers' that is not a mapping", [], id="solvers-scalar"),
    pytest.param("solvers:\n  7: {name: number}\n  '7': {name: text}\n", "alias '7' twice", ["7"],
                 id="alias-twice"),
]


@pytest.mark.parametrize("text, why, readable", BROKEN_REGISTRIES)
def test_writers_never_overwrite_a_broken_registry(reg, text, why, readable):
    reg.user(text=text)
    before = reg.user_file.read_bytes()
    value, error = solver._load_user_registry_strict()
    assert value is None
    assert error["status"] == "error" and error["class"] == "configuration"
    assert str(reg.user_file) in error["message"] and why in error["message"]

    changes = []
    assert solver._update_user_registry(lambda s: changes.append(s) or True) == error
    assert changes == [] and reg.user_file.read_bytes() == before
    # Readers stay lenient.
    assert list(solver._load_user_registry()) == readable


@pytest.mark.parametrize("text", [None, "", "# only a comment\n", "solvers:\n", "other: 1\n"])
def test_strict_load_of_empty_registries(reg, text):
    if text is not None:
        reg.user(text=text)
    assert solver._load_user_registry_strict() == ({}, None)


def test_update_saves_and_drops_the_view(reg):
    reg.user({"a": {"name": "A"}})
    assert solver.all_solver_aliases() == ["a"]
    assert solver._update_user_registry(lambda s: s.update(b={"name": "B"}) or True) is None
    assert solver._registry_cache is None
    assert solver.all_solver_aliases() == ["a", "b"]
    # A change that declines to save writes nothing.
    before = reg.user_file.read_bytes()
    assert solver._update_user_registry(lambda s: s.clear() or False) is None
    assert reg.user_file.read_bytes() == before


def _register_many(registry_file, worker, count):
    import torvel_platform.core.solver as s
    from pathlib import Path

    s._REGISTRY_FILE = Path(registry_file)
    for i in range(count):
        alias = f"w{worker}-{i:02d}"
        assert s._update_user_registry(lambda solvers: solvers.update({alias: {"name": alias}}) or True) is None


def test_concurrent_writers_lose_no_registration(reg):
    ctx = multiprocessing.get_context("spawn")
    procs = [ctx.Process(target=_register_many, args=(str(reg.user_file), w, 15)) for w in range(4)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(120)
    assert [p.exitcode for p in procs] == [0, 0, 0, 0]
    saved = yaml.safe_load(reg.user_file.read_text())["solvers"]
    assert len(saved) == 60
    assert (reg.home / "solvers-registry.lock").exists()
    assert not [p for p in reg.home.iterdir() if p.name.endswith(".tmp")]


def test_packaged_defaults_offer_aero_and_dynamics(monkeypatch, reg):
    import torvel_platform

    from pathlib import Path
    packaged = Path(torvel_platform.__file__).parent / "data" / "solvers-defaults.yaml"
    monkeypatch.setattr(solver, "_DEFAULTS_FILE", packaged)
    domains = {d["domain"]: d for d in solver.list_domains()}
    assert {"aero", "dynamics"} <= set(domains)
    for name in ("aero", "dynamics"):
        assert domains[name]["default_solver"] in solver.all_solver_aliases()
    for entry in solver._load_defaults()["solvers"].values():
        assert entry["tier"] == "builtin"
