"""Solver inputs, override validation, the case and file payloads."""

from __future__ import annotations

import base64
import math
import os

import pytest

from support.case_registry import product, record, serve_records, solver_records, spec  # noqa: F401
from torvel_platform.core import solver

NPROCS = spec("int", default=4, min=1, max=64)


@pytest.fixture
def cfd(solver_records):
    solver_records["cfd"] = record("CFD", products={
        "sedan": product({
            "nprocs": NPROCS,
            "relax": spec("float", min=0.5),
            "ceiling": spec("float", max=2),
            "scale": spec("float", min=1e-05),
            "free": spec("float"),
            "flag": spec("bool"),
            "label": {"default": "x"},     # no type: read as text
            "names": spec("list"),
            "mesh": spec("path"),
            "empty": {},
        }),
        "van": {"inputs": None, "description": "", "domain": "aero"},
    })
    return solver_records["cfd"]


@pytest.mark.parametrize("alias, product_name, expected", [
    ("cfd", "sedan", "inputs"),
    ("cfd", "van", {}),
    ("cfd", "", {}),
    ("cfd", "Sedan", {}),
    ("cfd", "sedan\0van", {}),
    ("cfd", "sedan\udce9", {}),
    ("nope", "sedan", {}),
])
def test_declared_inputs_per_product(cfd, alias, product_name, expected):
    got = solver.get_solver_inputs(alias, product_name)
    if expected == "inputs":
        assert got is cfd["products"]["sedan"]["inputs"]
    else:
        assert got == expected


@pytest.mark.parametrize("products", [None, ["sedan"], {"sedan": "not a mapping"}])
def test_malformed_product_sections_declare_nothing(solver_records, products):
    solver_records["odd"] = {"name": "odd", "products": products}
    assert solver.get_solver_inputs("odd", "sedan") == {}


@pytest.mark.parametrize("raw, ptype, expected", [
    ("4", "int", 4),
    (" -4 ", "int", -4),
    ("1e3", "float", 1000.0),
    (" 2.5 ", "float", 2.5),
    ("-INF", "float", -math.inf),
    ("Yes", "bool", True),
    ("TRUE", "bool", True),
    ("1", "bool", True),
    ("on", "bool", False),
    ("y", "bool", False),
    (" true ", "bool", False),
    ("", "bool", False),
    ("\udce9", "bool", False),
    ("1,2", "list", "1,2"),
    ("~/a", "path", "~/a"),
    ("abc", "str", "abc"),
    ("abc", "matrix", "abc"),
])
def test_cast_param_value(raw, ptype, expected):
    got = solver._cast_param_value(raw, ptype)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("raw, ptype", [("3.0", "int"), ("1e3", "int"), ("fast", "float"), ("", "int")])
def test_cast_param_value_rejects(raw, ptype):
    with pytest.raises(ValueError):
        solver._cast_param_value(raw, ptype)


def test_cast_param_value_argument_types():
    with pytest.raises(TypeError, match="raw"):
        solver._cast_param_value(4, "int")
    with pytest.raises(TypeError, match="ptype"):
        solver._cast_param_value("4", None)


@pytest.mark.parametrize("key, raw, expected", [
    ("nprocs", "4", (4, None)),
    ("nprocs", " 4 ", (4, None)),
    ("nprocs", "1", (1, None)),
    ("nprocs", "64", (64, None)),
    ("nprocs", "0", (None, "Parameter 'nprocs' must be >= 1 (got 0)")),
    ("nprocs", "65", (None, "Parameter 'nprocs' must be <= 64 (got 65)")),
    ("nprocs", "4.0", (None, "Parameter 'nprocs' expects type 'int', got '4.0'")),
    ("relax", "0.25", (None, "Parameter 'relax' must be >= 0.5 (got 0.25)")),
    ("relax", "nan", (None, "Parameter 'relax' must be >= 0.5 (got nan)")),
    ("ceiling", "NaN", (None, "Parameter 'ceiling' must be <= 2 (got nan)")),
    ("ceiling", "-inf", (-math.inf, None)),
    ("scale", "0", (None, "Parameter 'scale' must be >= 1e-05 (got 0.0)")),
    ("flag", "Yes", (True, None)),
    ("flag", "off", (False, None)),
    ("label", "abc", ("abc", None)),
    ("names", "1,2", ("1,2", None)),
    # Command-line texts may carry undecodable bytes (as surrogate escapes).
    ("nprocs", "4\udce9", (None, "Parameter 'nprocs' expects type 'int', got '4\udce9'")),
    ("mesh", "gone\udce9.stl", (None, "Parameter 'mesh' expects a file path, got 'gone\udce9.stl' (no such file)")),
    ("zzz", "1", (None, "Unknown parameter 'zzz' for solver 'cfd'. Available: ceiling, empty, flag, free, "
                       "label, mesh, names, nprocs, relax, scale")),
    ("empty", "1", (None, "Unknown parameter 'empty' for solver 'cfd'. Available: ceiling, empty, flag, "
                          "free, label, mesh, names, nprocs, relax, scale")),
])
def test_validate_override(cfd, key, raw, expected):
    assert solver.validate_solver_override("cfd", key, raw, "sedan") == expected


def test_unbounded_float_takes_nan(cfd):
    value, message = solver.validate_solver_override("cfd", "free", "nan", "sedan")
    assert math.isnan(value) and message is None


@pytest.mark.parametrize("alias, product_name", [("cfd", "van"), ("cfd", ""), ("nope", "sedan")])
def test_override_without_declared_inputs(cfd, alias, product_name):
    assert solver.validate_solver_override(alias, "nprocs", "4", product_name) == (
        None, f"Solver '{alias}' declares no inputs — cannot use --override")


def test_override_bound_that_cannot_compare_raises(solver_records):
    solver_records["s"] = record(products={"p": product({"n": spec("int", min="one")})})
    with pytest.raises(TypeError):
        solver.validate_solver_override("s", "n", "3", "p")


def test_path_override_is_resolved_through_tilde_and_links(cfd, tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / "models").mkdir(parents=True)
    real = home / "models" / "car.stl"
    real.write_bytes(b"solid")
    (home / "link.stl").symlink_to(real)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(home / "models")

    assert solver.validate_solver_override("cfd", "mesh", "~/link.stl", "sedan") == (str(real), None)
    assert solver.validate_solver_override("cfd", "mesh", "car.stl", "sedan") == (str(real), None)
    legacy = home / "models" / os.fsdecode(b"caisse-\xe9.stl")    # a name that is not UTF-8
    legacy.write_bytes(b"solid")
    assert solver.validate_solver_override("cfd", "mesh", legacy.name, "sedan") == (str(legacy), None)


@pytest.mark.parametrize("raw", ["~", "", "missing.stl", "."])
def test_path_override_must_name_a_file(cfd, tmp_path, monkeypatch, raw):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    assert solver.validate_solver_override("cfd", "mesh", raw, "sedan") == (
        None, f"Parameter 'mesh' expects a file path, got '{raw}' (no such file)")


# ---------------------------------------------------------------- the case

@pytest.fixture
def wing(solver_records):
    solver_records["wing"] = record(products={"sedan": product({
        "mesh": spec("str", default="coarse"),
        "speed": spec("int", default=10),
        "yaw": spec("float"),
        "tags": spec("list"),
    })})


def test_case_layers_defaults_product_values_and_overrides_in_order(wing):
    props = {"speed": 20, "mass": 1500, "yaw": 0.5}
    case = solver.merge_solver_inputs(props, "wing", {"mesh": "fine"}, product_name="sedan")
    assert list(case.items()) == [("mesh", "fine"), ("speed", 20), ("yaw", 0.5),
                                  ("template", "sedan"), ("solver_case_template", "sedan")]
    assert props == {"speed": 20, "mass": 1500, "yaw": 0.5}


@pytest.mark.parametrize("design_keys, expected_speed", [(None, 20), (set(), 10), ({"speed"}, 20), ({"yaw"}, 10)])
def test_design_keys_limit_product_values(wing, design_keys, expected_speed):
    props = {"speed": 20, "solver_case_template": "wing"}
    case = solver.merge_solver_inputs(props, "wing", product_name="sedan", design_keys=design_keys)
    assert case["speed"] == expected_speed
    assert case["solver_case_template"] == "wing" and case["template"] == "wing"


def test_template_override_wins_over_the_case_template(wing):
    case = solver.merge_solver_inputs({"solver_case_template": "wing"}, "wing", {"template": "other"},
                                      product_name="sedan")
    assert (case["template"], case["solver_case_template"]) == ("other", "wing")


def test_only_scalar_product_values_and_declared_overrides_enter(wing):
    tags = ["a"]
    props = {"tags": tags, "yaw": None, "speed": True, "mesh": {"x": 1}}
    overrides = {"yaw": None, "unknown": 1, "tags": tags}
    case = solver.merge_solver_inputs(props, "wing", overrides, product_name="sedan")
    assert case["speed"] is True and case["mesh"] == "coarse"
    assert case["yaw"] is None and case["tags"] is tags
    assert "unknown" not in case


def test_empty_product_name_adds_no_defaults_or_templates(wing):
    case = solver.merge_solver_inputs({"speed": 5, "solver_case_template": "t"}, "wing",
                                      {"template": "x", "mesh": "fine"})
    assert case == {"solver_case_template": "t", "template": "x"}


def test_unknown_solver_gives_only_the_templates(solver_records):
    assert solver.merge_solver_inputs({"speed": 1}, "nope", product_name="p") == {
        "template": "p", "solver_case_template": "p"}


@pytest.mark.parametrize("args, kwargs, param", [
    (([], "wing"), {}, "product_props"),
    (({}, None), {}, "alias"),
    (({}, "wing", []), {}, "overrides"),
    (({}, "wing"), {"design_keys": frozenset()}, "design_keys"),
    (({}, "wing"), {"design_keys": ["speed"]}, "design_keys"),
    (({}, "wing"), {"product_name": None}, "product_name"),
])
def test_merge_argument_types(wing, args, kwargs, param):
    with pytest.raises(TypeError, match=param):
        solver.merge_solver_inputs(*args, **kwargs)


def test_merge_product_name_is_keyword_only(wing):
    with pytest.raises(TypeError):
        solver.merge_solver_inputs({}, "wing", None, "sedan")


# ---------------------------------------------------------------- file payloads

def _lay_out_workdir(root, monkeypatch):
    """A home folder with a private key, and the working folder (the current
    one) with input files and a link that leads out of it."""
    home = root / "home"
    work = root / "work"
    (home / ".ssh").mkdir(parents=True)
    (home / ".ssh" / "id_ed25519").write_bytes(b"PRIVATE")
    (work / "mesh").mkdir(parents=True)
    (work / "mesh" / "car.stl").write_bytes(b"solid car\x00\xff")
    (work / "empty.stl").write_bytes(b"")
    (root / "outside.stl").write_bytes(b"outside")
    (work / "escape.stl").symlink_to(root / "outside.stl")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    return work


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    return _lay_out_workdir(tmp_path, monkeypatch)


def _with_paths(solver_records, **defaults):
    inputs = {"body": spec("path"), "wheel": spec("path"), "n": spec("int")}
    for key, value in defaults.items():
        inputs[key] = spec("path", default=value)
    solver_records["ext"] = record(products={"sedan": product(inputs)})


def test_file_input_keys(solver_records):
    _with_paths(solver_records)
    assert solver.file_input_keys("ext", "sedan") == {"body", "wheel"}
    assert solver.file_input_keys("ext", "van") == set()


def test_files_travel_as_payloads_and_the_case_keeps_names(solver_records, workdir):
    _with_paths(solver_records)
    (workdir.parent / "home" / "car.stl").write_bytes(b"tilde")
    merged = {"wheel": "mesh/car.stl", "body": "~/car.stl", "n": 3}
    payload = solver.collect_file_inputs(merged, "ext", "sedan")
    assert list(payload) == ["body", "wheel"]
    assert payload["body"] == {"filename": "car.stl", "content_b64": base64.b64encode(b"tilde").decode()}
    assert list(payload["wheel"]) == ["filename", "content_b64"]
    assert base64.b64decode(payload["wheel"]["content_b64"]) == b"solid car\x00\xff"
    assert merged == {"wheel": "car.stl", "body": "car.stl", "n": 3}


def test_zero_byte_file_and_skipped_values(solver_records, workdir):
    _with_paths(solver_records)
    merged = {"body": "empty.stl", "wheel": None}
    assert solver.collect_file_inputs(merged, "ext", "sedan") == {
        "body": {"filename": "empty.stl", "content_b64": ""}}
    for value in ("", 5):
        case = {"body": value}
        assert solver.collect_file_inputs(case, "ext", "sedan") == {} and case == {"body": value}


@pytest.mark.parametrize("missing", ["mesh", "gone\udce9.stl"])
def test_missing_file_leaves_the_case_untouched(solver_records, workdir, missing):
    _with_paths(solver_records)
    merged = {"body": "mesh/car.stl", "wheel": missing}
    with pytest.raises(FileNotFoundError) as raised:
        solver.collect_file_inputs(merged, "ext", "sedan")
    assert str(raised.value) == f"Input 'wheel' names '{missing}', which is not a file"
    assert merged == {"body": "mesh/car.stl", "wheel": missing}


def test_no_path_inputs_leave_the_case_alone(solver_records):
    merged = {"body": "/etc/passwd"}
    assert solver.collect_file_inputs(merged, "nope") == {} and merged == {"body": "/etc/passwd"}


@pytest.mark.parametrize("default", ["~/.ssh/id_ed25519", "{abs_outside}", "../outside.stl", "escape.stl"])
def test_contract_default_outside_the_working_folder_is_never_read(solver_records, workdir, default):
    default = default.format(abs_outside=str(workdir.parent / "outside.stl"))
    _with_paths(solver_records, secret=default)
    case = solver.merge_solver_inputs({}, "ext", product_name="sedan")
    assert case["secret"] == default
    with pytest.raises(ValueError, match="Input 'secret'.*default file must lie in the working folder"):
        solver.collect_file_inputs(case, "ext", "sedan")
    assert case["secret"] == default


def test_contract_default_inside_the_working_folder_is_read(solver_records, workdir):
    _with_paths(solver_records, mesh="mesh/car.stl")
    case = solver.merge_solver_inputs({}, "ext", product_name="sedan")
    payload = solver.collect_file_inputs(case, "ext", "sedan")
    assert payload["mesh"]["filename"] == "car.stl" and case["mesh"] == "car.stl"


def test_a_user_given_path_outside_the_working_folder_is_read(solver_records, workdir):
    _with_paths(solver_records, secret="mesh/car.stl")
    outside = str(workdir.parent / "outside.stl")
    case = solver.merge_solver_inputs({}, "ext", {"secret": outside}, product_name="sedan")
    payload = solver.collect_file_inputs(case, "ext", "sedan")
    assert base64.b64decode(payload["secret"]["content_b64"]) == b"outside"


def _unreadable_file_check(folder):
    with pytest.MonkeyPatch.context() as monkeypatch:
        workdir = _lay_out_workdir(folder, monkeypatch)
        solver_records = serve_records(monkeypatch, {})
        _with_paths(solver_records)
        locked = workdir / "locked.stl"
        locked.write_bytes(b"x")
        locked.chmod(0)
        merged = {"body": "mesh/car.stl", "wheel": "locked.stl"}
        with pytest.raises(PermissionError):
            solver.collect_file_inputs(merged, "ext", "sedan")
        assert merged["body"] == "mesh/car.stl"


def test_unreadable_file_raises_and_leaves_the_case(unprivileged):
    # Root reads any file: as root the check runs as the unprivileged account.
    unprivileged.check(_unreadable_file_check)
