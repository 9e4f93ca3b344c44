"""Stopping the running solver containers through the container client."""

import time

import pytest

LIST = ["ps", "--filter", "name=torvel-solver", "--format", "{{.Names}}", "--no-trunc"]


@pytest.mark.parametrize(
    "listing, names",
    [
        ("torvel-solver-a\ntorvel-solver-b\ntorvel-solver-c\n", ["torvel-solver-a", "torvel-solver-b", "torvel-solver-c"]),
        ("\n torvel-solver-b\n\n\ntorvel-solver-a \n\n", ["torvel-solver-b", "torvel-solver-a"]),
        ("torvel-solver-x\n\t\n  torvel-solver-y\n", ["torvel-solver-x", "\t", "  torvel-solver-y"]),
        ("--rm\ntorvel-solver-a\n", ["torvel-solver-a"]),  # never an option in the stop command
    ],
)
def test_one_stop_for_all_names_in_listed_order(gw, fake_bin, listing, names):
    fake_bin.configure("docker", ps=listing)
    assert gw.stop_running_solvers() == names
    assert fake_bin.calls("docker") == [LIST, ["stop", "--time", "5", *names]]


@pytest.mark.parametrize("override", [None, {"exit": 1, "stderr": "Cannot connect to the Docker daemon"}])
def test_nothing_listed_stops_nothing(gw, fake_bin, override):
    if override:
        fake_bin.configure("docker", override={"ps": override})
    assert gw.stop_running_solvers() == []
    assert fake_bin.calls("docker") == [LIST]


def test_missing_client_gives_an_empty_list(gw, fake_bin, monkeypatch):
    fake_bin.remove("docker")
    monkeypatch.setenv("PATH", str(fake_bin.bin_dir))
    assert gw.stop_running_solvers() == []


def test_failing_stop_still_returns_the_names(gw, fake_bin):
    fake_bin.configure("docker", ps="torvel-solver-a\n", override={"stop": {"exit": 1, "stderr": "no such container"}})
    assert gw.stop_running_solvers() == ["torvel-solver-a"]


@pytest.mark.slow
def test_list_past_its_time_out_gives_an_empty_list(gw, fake_bin):
    fake_bin.configure("docker", override={"ps": {"sleep": 8, "stdout": "torvel-solver-a\n"}})
    started = time.monotonic()
    assert gw.stop_running_solvers() == []
    assert 4.5 < time.monotonic() - started < 7.5
    assert fake_bin.calls("docker") == [LIST]


@pytest.mark.slow
def test_stop_past_its_time_out_returns_the_names_it_asked_to_stop(gw, fake_bin):
    fake_bin.configure("docker", ps="torvel-solver-a\ntorvel-solver-b\n", override={"stop": {"sleep": 13}})
    started = time.monotonic()
    assert gw.stop_running_solvers() == ["torvel-solver-a", "torvel-solver-b"]
    assert 9.5 < time.monotonic() - started < 12.5
