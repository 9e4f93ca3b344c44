"""Local wall-clock time and the zone-name ladder of the run ledger.

The system files of the ladder (/etc/timezone, /etc/localtime) are swapped in
a private mount namespace of a child interpreter, so the host's own files are
never touched; those tests are skipped where the machine cannot do that.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
import zoneinfo
from datetime import datetime, timedelta, timezone

import pytest

from torvel_platform.core import run_ledger
from torvel_platform.core.run_ledger import local_iso, local_zone_name

UTC = timezone.utc


@pytest.fixture
def no_zone_database(monkeypatch):
    """Every zone key fails to load, as on a host without a zone database."""

    def refuse(key):
        raise zoneinfo.ZoneInfoNotFoundError(key)

    monkeypatch.setattr(zoneinfo, "ZoneInfo", refuse)


# ---------------------------------------------------------------- local_iso


@pytest.mark.parametrize(
    "zone, instant, expected",
    [
        ("Europe/London", datetime(2026, 8, 3, 10, 29, 59, 123456, tzinfo=UTC),
         "2026-08-03T11:29:59.123456+01:00"),
        ("Europe/London", datetime(2026, 8, 3, 10, 29, 59, tzinfo=UTC), "2026-08-03T11:29:59+01:00"),
        ("Europe/London", datetime(2026, 1, 3, 10, 29, 59, 5, tzinfo=UTC), "2026-01-03T10:29:59.000005+00:00"),
        ("America/St_Johns", datetime(2026, 1, 3, 12, 0, tzinfo=UTC), "2026-01-03T08:30:00-03:30"),
        ("Asia/Kathmandu", datetime(2026, 1, 3, 12, 0, tzinfo=UTC), "2026-01-03T17:45:00+05:45"),
        # Local mean time of old Amsterdam: an offset with a seconds part.
        ("Europe/Amsterdam", datetime(1930, 1, 1, 12, 0, tzinfo=UTC), "1930-01-01T12:19:32+00:19:32"),
        # An instant given in another zone is converted, not relabelled.
        ("Asia/Tokyo", datetime(2026, 1, 3, 12, 0, tzinfo=timezone(timedelta(hours=-5))),
         "2026-01-04T02:00:00+09:00"),
    ],
)
def test_local_iso_renders_host_local_time(host_tz, zone, instant, expected):
    host_tz(zone)
    assert local_iso(instant) == expected
    assert local_iso(ts_utc=instant) == expected


@pytest.mark.parametrize(
    "naive, expected",
    [
        (datetime(2026, 7, 1, 9, 15), "2026-07-01T09:15:00+01:00"),
        # The repeated hour of the autumn change: the fold picks the offset.
        (datetime(2026, 10, 25, 1, 30), "2026-10-25T01:30:00+01:00"),
        (datetime(2026, 10, 25, 1, 30, fold=1), "2026-10-25T01:30:00+00:00"),
        # The hour skipped in spring keeps its digits too.
        (datetime(2026, 3, 29, 1, 30), "2026-03-29T01:30:00+00:00"),
        (datetime(2026, 3, 29, 1, 30, fold=1), "2026-03-29T01:30:00+01:00"),
    ],
)
def test_local_iso_of_naive_value_keeps_its_digits(host_tz, naive, expected):
    host_tz("Europe/London")
    assert local_iso(naive) == expected


@pytest.mark.parametrize("bad", ["2026-08-03T10:29:59+00:00", 1700000000, None])
def test_local_iso_refuses_non_datetime(bad):
    with pytest.raises((TypeError, AttributeError)):
        local_iso(bad)


def test_local_iso_takes_exactly_one_argument():
    with pytest.raises(TypeError):
        local_iso()
    with pytest.raises(TypeError):
        local_iso(datetime.now(UTC), datetime.now(UTC))


# ---------------------------------------------------------------- local_zone_name: TZ


def _machine_zone():
    """What the ladder gives on this machine without TZ (in a clean child)."""
    env = {k: v for k, v in os.environ.items() if k != "TZ"}
    out = subprocess.run(
        [sys.executable, "-c",
         "from torvel_platform.core.run_ledger import local_zone_name; print(local_zone_name())"],
        env=env, capture_output=True, text=True, timeout=60, check=True,
    )
    return out.stdout.strip()


def test_tz_naming_a_zone_wins(monkeypatch):
    for value in ("Europe/London", "America/New_York", "Etc/GMT+5"):
        monkeypatch.setenv("TZ", value)
        assert local_zone_name() == value
        assert local_zone_name(datetime(2026, 1, 1, tzinfo=UTC)) == value


@pytest.mark.parametrize("value", [":Europe/London", "UTC0", "", "Europe/Nowhere", "/usr/share/zoneinfo/UTC",
                                   "../zoneinfo/UTC", " Europe/London"])
def test_tz_that_names_no_zone_falls_through(monkeypatch, value):
    monkeypatch.setenv("TZ", value)
    # The same label as with TZ unset: the next rung decided.
    assert local_zone_name() == _machine_zone()


def test_unset_tz_gives_a_true_label(monkeypatch):
    monkeypatch.delenv("TZ", raising=False)
    label = local_zone_name()
    assert label
    # A label from the system files names a loadable zone.
    assert label == _machine_zone()


def test_named_zone_does_not_depend_on_the_instant(monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Paris")
    winter = datetime(2026, 1, 15, tzinfo=UTC)
    summer = datetime(2026, 7, 15, tzinfo=UTC)
    assert local_zone_name() == local_zone_name(winter) == local_zone_name(summer) == "Europe/Paris"


def test_instant_is_not_used_before_the_abbreviation(monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Paris")
    # Not a date-time value, but a named zone answers first.
    assert local_zone_name("not a date") == "Europe/Paris"


# ---------------------------------------------------------------- abbreviation and offset


def test_abbreviation_when_no_zone_resolves(host_tz, no_zone_database):
    host_tz("Europe/London")
    assert local_zone_name(datetime(2026, 1, 15, 12, tzinfo=UTC)) == "GMT"
    assert local_zone_name(datetime(2026, 7, 15, 12, tzinfo=UTC)) == "BST"
    assert local_zone_name() in {"GMT", "BST"}


def test_abbreviation_step_fails_on_a_non_datetime(host_tz, no_zone_database):
    host_tz("Europe/London")
    with pytest.raises((TypeError, AttributeError)):
        local_zone_name(12)


class _Unnamed(datetime):
    """An instant whose local rendering has an offset but no abbreviation."""

    offset = None

    def astimezone(self, tz=None):
        if self.offset is None:
            return datetime(2026, 1, 1)
        return datetime(2026, 1, 1, tzinfo=timezone(self.offset, ""))


@pytest.mark.parametrize(
    "offset, expected",
    [
        (timedelta(hours=-3, minutes=-30), "-03:30"),
        (timedelta(hours=5, minutes=45), "+05:45"),
        (timedelta(0), "+00:00"),
        (timedelta(hours=1, seconds=30), "+01:00"),
        (-timedelta(hours=1, seconds=30), "-01:00"),
        (timedelta(hours=-12), "-12:00"),
        (None, "UTC"),
    ],
)
def test_offset_when_there_is_no_abbreviation(no_zone_database, monkeypatch, offset, expected):
    monkeypatch.setenv("TZ", "Europe/London")
    when = _Unnamed(2026, 1, 1, tzinfo=UTC)
    when.offset = offset
    assert local_zone_name(when) == expected


def test_real_host_without_zone_database(tmp_path):
    """A child whose zone search path is empty: no key loads, the abbreviation decides."""
    code = textwrap.dedent("""
        import sys
        sys.modules["tzdata"] = None
        from datetime import datetime, timezone
        from torvel_platform.core.run_ledger import local_zone_name
        print(local_zone_name(datetime(2026, 7, 1, tzinfo=timezone.utc)))
    """)
    env = dict(os.environ, PYTHONTZPATH=str(tmp_path), TZ="Europe/London")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60, check=True)
    assert out.stdout.strip() == "BST"


# ---------------------------------------------------------------- system files (private mount namespace)


def _can_unshare():
    try:
        proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return proc.returncode == 0


needs_namespace = pytest.mark.skipif(not _can_unshare(), reason="no private mount namespace here")

_NS_PRELUDE = """
import os, subprocess, sys, time
from datetime import datetime, timezone
from torvel_platform.core.run_ledger import local_zone_name

def mount(*argv):
    subprocess.run(["mount", *argv], check=True)

def fresh_etc():
    # A private, empty /etc (only this process sees it).
    mount("-t", "tmpfs", "tmpfs", "/etc")
"""


def _zone_in_namespace(setup: str, env_tz=None, instant="None"):
    code = _NS_PRELUDE + textwrap.dedent(setup) + textwrap.dedent(f"""
        time.tzset()
        print(local_zone_name({instant}))
    """)
    env = {k: v for k, v in os.environ.items() if k != "TZ"}
    if env_tz is not None:
        env["TZ"] = env_tz
    out = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", code],
                         env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@needs_namespace
@pytest.mark.parametrize(
    "setup, env_tz, instant, expected",
    [
        # Marker text is stripped of its newline.
        ("""
         fresh_etc()
         open("/etc/timezone", "w").write("Europe/Berlin\\n")
         os.symlink("/usr/share/zoneinfo/America/New_York", "/etc/localtime")
         """, None, "None", "Europe/Berlin"),
        # TZ in POSIX form fails; the marker decides.
        ("""
         fresh_etc()
         open("/etc/timezone", "w").write("  Europe/Berlin \\n")
         """, ":Europe/London", "None", "Europe/Berlin"),
        # TZ names a zone: it wins over the system's.
        ("""
         fresh_etc()
         open("/etc/timezone", "w").write("America/New_York\\n")
         os.symlink("/usr/share/zoneinfo/America/New_York", "/etc/localtime")
         """, "Europe/London", "None", "Europe/London"),
        # No marker: the link target decides.
        ("""
         fresh_etc()
         os.symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime")
         """, None, "None", "Asia/Tokyo"),
        # Links are followed to the end; everything after the first /zoneinfo/ counts.
        ("""
         fresh_etc()
         os.symlink("/etc/zone-hop", "/etc/localtime")
         os.symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/zone-hop")
         """, None, "None", "Asia/Tokyo"),
        ("""
         fresh_etc()
         os.makedirs("/etc/zones/zoneinfo/Mars")
         os.symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/zones/zoneinfo/Mars/Tokyo")
         os.symlink("/etc/zones/zoneinfo/Mars/Tokyo", "/etc/localtime")
         """, None, "None", "Asia/Tokyo"),
        # A marker that names no zone, or is not text, or is a folder: the link decides.
        ("""
         fresh_etc()
         open("/etc/timezone", "w").write("Mars/Olympus\\n")
         os.symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime")
         """, None, "None", "Asia/Tokyo"),
        ("""
         fresh_etc()
         open("/etc/timezone", "wb").write(b"\\xff\\xfeEurope/Berlin")
         os.symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime")
         """, None, "None", "Asia/Tokyo"),
        ("""
         fresh_etc()
         os.mkdir("/etc/timezone")
         os.symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime")
         """, None, "None", "Asia/Tokyo"),
        # A plain copy of the zone file: no link to read, the abbreviation decides.
        ("""
         fresh_etc()
         open("/etc/localtime", "wb").write(open("/usr/share/zoneinfo/Asia/Tokyo", "rb").read())
         """, None, "datetime(2026, 1, 1, tzinfo=timezone.utc)", "JST"),
        # Nothing at all: the C library falls back to UTC and says so.
        ("""
         fresh_etc()
         """, None, "datetime(2026, 1, 1, tzinfo=timezone.utc)", "UTC"),
        # A dangling link resolves to its target, which still names the zone.
        ("""
         fresh_etc()
         os.symlink("/nowhere/zoneinfo/Asia/Tokyo", "/etc/localtime")
         """, None, "None", "Asia/Tokyo"),
    ],
    ids=["marker-newline", "posix-tz-marker", "tz-beats-system", "link", "link-chain", "link-final-target", "marker-unknown",
         "marker-not-utf8", "marker-folder", "plain-file", "no-files", "dangling-link"],
)
def test_zone_ladder_from_system_files(setup, env_tz, instant, expected):
    assert _zone_in_namespace(setup, env_tz, instant) == expected


def test_module_binds_its_names_at_load():
    names = {"local_iso", "local_zone_name", "re", "datetime", "Path", "Sdf", "Usd", "UsdGeom"}
    assert names <= set(vars(run_ledger))
