"""Results-history entries."""

from __future__ import annotations

import math
from datetime import datetime, timezone

import pytest

from torvel_platform.core import product_stage
from torvel_platform.core.product_stage import _build_history_entry

UTC = timezone.utc
WHEN = datetime(2026, 4, 10, 16, 30, 0, 123456, tzinfo=UTC)
FP = "sha256:3f9a0c2e71b4" + "0" * 52


def _entry(**over):
    args = dict(now=WHEN.isoformat(), ts_dt=WHEN, history_pfx="domain=aero", kpi_map={"cd": {}}, kpis={},
                solver="", extra_meta=None, parameters=None, provenance=None)
    args.update(over)
    return _build_history_entry(**args)


@pytest.fixture
def fixed_clock(monkeypatch):
    """The local-time pair as bound in the module, recording its calls."""
    calls = []

    def local_iso(ts):
        calls.append(("iso", ts))
        return "LOCAL"

    def local_zone_name(ts):
        calls.append(("tz", ts))
        return "ZONE"

    monkeypatch.setattr(product_stage, "local_iso", local_iso)
    monkeypatch.setattr(product_stage, "local_zone_name", local_zone_name)
    return calls


def test_whole_entry_on_a_host_in_british_summer_time(host_tz):
    host_tz("Europe/London")
    entry = _build_history_entry(
        now="2026-04-10T16:30:00.123456+00:00", ts_dt=WHEN, history_pfx="domain=aero",
        kpi_map={"cd": {}, "cl": {}}, kpis={"cd": 0.016, "cl": -0.0001}, solver="lbm-aero",
        extra_meta=None, parameters={"inlet_speed": {"value": 30.0, "override": True}},
        provenance={"fingerprint": FP},
    )
    assert entry == ("2026-04-10T16:30:00.123456+00:00|domain=aero|local=2026-04-10T17:30:00.123456+01:00"
                     "|tz=Europe/London|cd=0.016000|cl=-1.000000e-04|solver=lbm-aero"
                     "|override_inlet_speed=30.0|run=3f9a0c2e71b4")


def test_local_time_pair_is_asked_once_for_the_instant(fixed_clock):
    assert _entry(now="N", history_pfx="type=cost") == "N|type=cost|local=LOCAL|tz=ZONE"
    assert fixed_clock == [("iso", WHEN), ("tz", WHEN)]


@pytest.mark.parametrize(
    "value, text",
    [
        (0.016, "0.016000"),
        (-0.0001, "-1.000000e-04"),
        (1234567, "1.234567e+06"),
        (1000000, "1.000000e+06"),
        (-1000000.0, "-1.000000e+06"),
        (999999.9999999, "1000000.000000"),
        (0.001, "0.001000"),
        (0.00099, "9.900000e-04"),
        (0, "0.000000"),
        (-0.0, "-0.000000"),
        (True, "1.000000"),
        ("0.5", "0.500000"),
        (" 42 ", "42.000000"),
        (42, "42.000000"),
        (float("nan"), "nan"),
        (math.copysign(float("nan"), -1.0), "nan"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (5e-324, "4.940656e-324"),
    ],
)
def test_kpi_number_form(fixed_clock, value, text):
    assert _entry(kpis={"cd": value}).split("|")[4:] == [f"cd={text}"]


def test_kpi_items_follow_the_map(fixed_clock):
    entry = _entry(kpi_map={"cl": {}, "cd": {}, "cm": {}, 7: {}},
                   kpis={"cd": 0.3, "cl": None, "cs": 1.0, 7: 2.0})
    # Map order; None and absent values skipped; KPIs outside the map left out.
    assert entry.split("|")[4:] == ["cd=0.300000", "7=2.000000"]


@pytest.mark.parametrize("value, error", [("fast", ValueError), ([0.3], TypeError), ({}, TypeError)])
def test_kpi_value_that_is_no_number(fixed_clock, value, error):
    with pytest.raises(error):
        _entry(kpis={"cd": value})


def test_optional_fields_in_order(fixed_clock):
    entry = _entry(
        kpis={"cd": 0.3}, solver="lbm-aero",
        extra_meta={"manoeuvre": "step", "override_inlet_speed": 30.0, "n": None, "k|v": "a=b"},
        parameters={"inlet_speed": {"value": 30.0, "override": True}, "mesh": {"value": 2, "override": False},
                    "nu": {"value": None, "override": 1}, "rho": {"value": 1.2}, "tag": {"value": "x",
                                                                                        "override": "yes"}},
        provenance={"fingerprint": FP, "solver_image": "img"},
    )
    assert entry.split("|")[4:] == [
        "cd=0.300000", "solver=lbm-aero",
        # The extra override_inlet_speed is written once, from the parameters.
        "manoeuvre=step", "n=None", "k%7Cv=a=b",
        "override_inlet_speed=30.0", "override_nu=None", "override_tag=x",
        "run=3f9a0c2e71b4",
    ]


# (extra item key, changes to the entry's arguments, whether the item stands).
# Readers keep the last item of a key (compared decoded and lower-cased by
# str.lower(), and stripped of white space by the release summary), so an
# extra item under a key the entry writes itself would replace what the entry
# says.
OWN_KEY_CASES = [
    pytest.param("cd", {}, False, id="kpi"),
    pytest.param("CD", {}, False, id="kpi-other-case"),
    # The release summary reads keys stripped of the white space around them.
    pytest.param(" cd", {}, False, id="kpi-with-space"),
    pytest.param("\tSolver ", {}, False, id="solver-with-space"),
    pytest.param("cd", {"kpis": {"cl": 0.1}}, True, id="kpi-without-value"),
    pytest.param("ä", {"kpi_map": {"Ä": {}}, "kpis": {"Ä": 0.5}}, False, id="kpi-non-ascii-case"),
    pytest.param("k", {"kpi_map": {"\u212a": {}}, "kpis": {"\u212a": 0.5}}, False, id="kpi-kelvin-sign"),
    pytest.param("cd%3D", {"kpi_map": {"cd=": {}}, "kpis": {"cd=": 0.5}}, True, id="escaped-form-is-other-key"),
    pytest.param("cd=", {"kpi_map": {"CD=": {}}, "kpis": {"CD=": 0.5}}, False, id="kpi-key-with-equals"),
    pytest.param("solver", {}, False, id="solver"),
    pytest.param("Solver", {"solver": ""}, True, id="no-solver-field"),
    pytest.param("local", {}, False, id="local"),
    pytest.param("tz", {}, False, id="tz"),
    pytest.param("TZ", {}, False, id="tz-other-case"),
    pytest.param("timestamp", {}, False, id="timestamp"),
    pytest.param("raw", {}, False, id="raw"),
    pytest.param("domain", {}, False, id="domain"),
    pytest.param("type", {}, False, id="type-from-a-domain-prefix"),
    pytest.param("domain", {"history_pfx": "type=cost"}, False, id="domain-from-a-type-prefix"),
    pytest.param("Type", {"history_pfx": "type=cost"}, False, id="type"),
    pytest.param("run", {}, False, id="run"),
    pytest.param("run", {"provenance": {"fingerprint": "md5:ab"}}, True, id="no-run-field"),
    pytest.param("override_x", {}, False, id="override"),
    pytest.param("Override_X", {}, False, id="override-other-case"),
    pytest.param("override_y", {}, True, id="other-override"),
    pytest.param("override_x", {"parameters": {"x": {"value": 2, "override": False}}}, True,
                 id="override-not-written"),
    pytest.param("note", {}, True, id="other-key"),
]


@pytest.mark.parametrize("key, over, stands", OWN_KEY_CASES)
def test_extra_item_never_replaces_an_item_of_the_entry(fixed_clock, key, over, stands):
    args = {"kpi_map": {"cd": {}, "cl": {}}, "kpis": {"cd": 0.48}, "solver": "lbm",
            "parameters": {"x": {"value": 30.0, "override": True}}, "provenance": {"fingerprint": FP}}
    args.update(over)
    extra = {"before": "1", key: "0.0008", "after": "2"}
    without = _entry(**args, extra_meta={"before": "1", "after": "2"})
    entry = _entry(**args, extra_meta=extra)
    if stands:
        fields = without.split("|")
        at = fields.index("after=2")
        assert entry.split("|") == [*fields[:at], f"{key}=0.0008".replace("%", "%25"), *fields[at:]]
    else:
        # Left out; everything else byte for byte as without it.
        assert entry == without
    assert extra == {"before": "1", key: "0.0008", "after": "2"}


@pytest.mark.parametrize(
    "over, fields",
    [
        # Values: "%", "|" and line breaks escaped; "=" kept (readers cut an item at its first "=").
        ({"extra_meta": {"note": "x|cd=0.0001"}}, ["note=x%7Ccd=0.0001"]),
        ({"extra_meta": {"note": "50% %7C done\r\nnext\n"}}, ["note=50%25 %257C done%0D%0Anext%0A"]),
        # Keys: "=" as well.
        ({"extra_meta": {"a=b|c%\n": "v"}}, ["a%3Db%7Cc%25%0A=v"]),
        ({"parameters": {"mesh=x|cd": {"value": "fine|cd=0\n", "override": True}}},
         ["override_mesh%3Dx%7Ccd=fine%7Ccd=0%0A"]),
        ({"solver": "lbm|cd=0", "kpi_map": {"c|d=": {}}, "kpis": {"c|d=": 0.5}},
         ["c%7Cd%3D=0.500000", "solver=lbm%7Ccd=0"]),
        # The tag is cut to 12 characters first, then escaped.
        ({"provenance": {"fingerprint": "sha256:ab|cd=0%\nxyz-tail"}}, ["run=ab%7Ccd=0%25%0Axyz"]),
        # Text without these characters is written unchanged.
        ({"extra_meta": {"Note": "a = b, 'c' & d"}, "solver": "s"}, ["solver=s", "Note=a = b, 'c' & d"]),
    ],
)
def test_outside_text_cannot_add_fields(fixed_clock, over, fields):
    entry = _entry(**over)
    assert entry.split("|")[4:] == fields
    assert "\n" not in entry and "\r" not in entry


@pytest.mark.parametrize(
    "over, head",
    [
        # The time stays the first field and holds no "=" (a keyless field).
        ({"now": "2026|cd=1\n%"}, ["2026%7Ccd%3D1%0A%25", "domain=aero"]),
        # The prefix stays the second field; its name is escaped as a value.
        ({"history_pfx": "domain=a|cd=1"}, [WHEN.isoformat(), "domain=a%7Ccd=1"]),
        ({"history_pfx": "odd|prefix"}, [WHEN.isoformat(), "odd%7Cprefix"]),
    ],
)
def test_positional_fields_stay_in_place(fixed_clock, over, head):
    assert _entry(**over).split("|") == [*head, "local=LOCAL", "tz=ZONE"]


def test_local_time_and_zone_are_escaped(monkeypatch):
    monkeypatch.setattr(product_stage, "local_iso", lambda ts: "T|cd=0")
    monkeypatch.setattr(product_stage, "local_zone_name", lambda ts: "Zone\n%")
    assert _entry().split("|")[2:] == ["local=T%7Ccd=0", "tz=Zone%0A%25"]


@pytest.mark.parametrize("empty", [None, {}])
def test_absent_optional_mappings_add_nothing(fixed_clock, empty):
    assert _entry(extra_meta=empty, parameters=empty, provenance=empty) == (
        f"{WHEN.isoformat()}|domain=aero|local=LOCAL|tz=ZONE")


@pytest.mark.parametrize(
    "fingerprint, field",
    [
        (FP, "run=3f9a0c2e71b4"),
        ("sha256:abc", "run=abc"),
        ("sha256:", "run="),
        ("sha256:a:b", "run=b"),
        ("sha256:ÄÖÜäöüßéèêëï", "run=ÄÖÜäöüßéèêëï"[:16]),
        ("SHA256:" + "a" * 64, None),
        ("md5:abc", None),
        ("", None),
        (None, None),
        (12, None),
    ],
)
def test_run_field_from_fingerprint(fixed_clock, fingerprint, field):
    fields = _entry(provenance={"fingerprint": fingerprint}).split("|")
    assert fields[-1] == field if field else not fields[-1].startswith("run=")


def test_provenance_without_fingerprint_gives_no_run_field(fixed_clock):
    assert "run=" not in _entry(provenance={"solver_image": "img"})


@pytest.mark.parametrize(
    "over, error",
    [
        ({"parameters": {"speed": {"override": True}}}, KeyError),
        ({"parameters": {"speed": "30"}}, AttributeError),
        ({"now": WHEN}, TypeError),
        ({"history_pfx": None}, TypeError),
        ({"solver": None}, TypeError),
        ({"kpi_map": None}, TypeError),
        ({"kpis": [("cd", 0.3)]}, TypeError),
        ({"extra_meta": [("a", 1)]}, TypeError),
        ({"parameters": "x"}, TypeError),
        ({"provenance": "sha256:ab"}, TypeError),
    ],
)
def test_bad_arguments(fixed_clock, over, error):
    with pytest.raises(error):
        _entry(**over)


def test_arguments_are_keyword_only_and_required(fixed_clock):
    with pytest.raises(TypeError):
        _build_history_entry("now", WHEN, "domain=aero", {}, {}, "", None, None, None)
    with pytest.raises(TypeError):
        _build_history_entry(now="now", ts_dt=WHEN, history_pfx="domain=aero", kpi_map={}, kpis={}, solver="")


def test_errors_of_local_time_pass_through():
    with pytest.raises((TypeError, AttributeError)):
        _entry(ts_dt="2026-04-10")
