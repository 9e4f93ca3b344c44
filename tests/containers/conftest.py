"""Fixtures of the container-image tests: the fake client, the host machine
type, the pull mode and descriptor and thread accounting."""

from __future__ import annotations

import os
import platform
import threading

import pytest

from torvel_platform.core import container_tools as ct


@pytest.fixture
def docker(fake_bin):
    """The fake container client, first on PATH; ``docker.configure(...)``
    steers it and ``docker.calls()`` gives its argument vectors."""

    class Docker:
        bin = fake_bin
        state_dir = fake_bin.state_dir

        def configure(self, **config):
            return fake_bin.configure("docker", **config)

        def calls(self):
            return fake_bin.calls("docker")

        def containers(self):
            d = fake_bin.state_dir / "docker-containers"
            return sorted(p.name for p in d.iterdir()) if d.exists() else []

    return Docker()


@pytest.fixture
def no_docker(fake_bin, monkeypatch):
    """No container client anywhere on the search path."""
    fake_bin.remove("docker")
    monkeypatch.setenv("PATH", str(fake_bin.bin_dir))


@pytest.fixture
def unrunnable_docker(fake_bin, monkeypatch):
    """A client program that is present but may not be executed."""
    (fake_bin.bin_dir / "docker").chmod(0o644)
    monkeypatch.setenv("PATH", str(fake_bin.bin_dir))


@pytest.fixture
def machine(monkeypatch):
    """Set the machine type the host reports."""

    def set_machine(value: str):
        monkeypatch.setattr(platform, "machine", lambda: value)

    return set_machine


@pytest.fixture(params=["pty", "pipe"])
def mode(request, monkeypatch):
    """Run the pull on a pseudo-terminal and on a pipe."""
    monkeypatch.setattr(ct, "_HAVE_PTY", request.param == "pty")
    return request.param


@pytest.fixture
def fast_watch(monkeypatch):
    """A watchdog that wakes often, so stalls are seen soon after the time-out."""
    monkeypatch.setattr(ct, "_WATCH_INTERVAL", 0.05)
    monkeypatch.setattr(ct, "_STALL_GRACE", 1.0)


def _open_fds() -> set[str]:
    return set(os.listdir("/proc/self/fd"))


def _readers() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == "torvel-pull-reader"]


@pytest.fixture
def no_leaks():
    """Fails the test when a pull leaves a descriptor or a reader thread behind."""
    before = _open_fds()
    yield
    assert _readers() == []
    # os.listdir opens a descriptor of its own, which differs between calls.
    leaked = {fd for fd in _open_fds() - before if os.path.exists(f"/proc/self/fd/{fd}")}
    assert leaked == set(), {fd: os.readlink(f"/proc/self/fd/{fd}") for fd in leaked}
