"""Fixtures of the host resource gate tests.

Every test gets the fake host programs (``lscpu``, ``nvidia-smi``, ``sysctl``,
``docker``) as the only programs on PATH, so the machine's own ``lscpu`` and
``sysctl`` never answer, and a scratch solver registry (defaults, user
registry, mirror) with empty caches.
"""

from __future__ import annotations

import os
import platform

import pytest

import torvel_platform.core.host_fit as host_fit
from support.registry_docs import contract, dump, use_registry


@pytest.fixture
def hostbin(fake_bin, monkeypatch):
    """The fakes alone on PATH; ``fake_bin.remove(name)`` makes a program missing."""
    monkeypatch.setenv("PATH", str(fake_bin.bin_dir))
    return fake_bin


@pytest.fixture
def system(monkeypatch):
    """Set the operating-system name and machine name the platform reports."""
    def set_system(name=None, machine=None):
        if name is not None:
            monkeypatch.setattr(platform, "system", lambda: name)
        if machine is not None:
            monkeypatch.setattr(platform, "machine", lambda: machine)
    return set_system


class Registry:
    """A scratch user registry whose endpoint solvers are served by the
    loopback server: ``serve(alias, **contract_extra)`` registers one."""

    def __init__(self, tmp_path, server):
        self.home = tmp_path / "registry-home"
        self.home.mkdir()
        self.user_file = self.home / "solvers-registry.yaml"
        self.server = server
        self.entries = {}

    def serve(self, alias, status=200, **extra):
        body = dump(contract(alias.title(), **extra)) if status == 200 else "missing"
        self.server.route(f"/{alias}/solver.yaml", status=status, body=body)
        self.entries[alias] = {"endpoint": f"{self.server.url}/{alias}"}
        self.user_file.write_text(dump({"solvers": self.entries}), encoding="utf-8")


@pytest.fixture
def registry(tmp_path, monkeypatch, http_server, hostbin) -> Registry:
    reg = Registry(tmp_path, http_server)
    defaults = tmp_path / "solvers-defaults.yaml"
    defaults.write_text(dump({"solvers": {}, "domains": {}}), encoding="utf-8")
    use_registry(monkeypatch.setattr, user=reg.user_file, mirror=reg.home / "registry-mirror.yaml",
                 defaults=defaults)
    return reg


@pytest.fixture
def records(monkeypatch):
    """alias -> solver record, answered by the gate's registry lookup."""
    table: dict = {}
    monkeypatch.setattr(host_fit, "get_solver_config", lambda alias: table.get(alias))
    return table


def snapshot(ram=64000, vram=None, cores=8, arch="amd64", disk=500000):
    return host_fit.HardwareProbe(ram_mb=ram, vram_mb=vram, cpu_cores=cores, arch=arch, disk_mb=disk)


@pytest.fixture
def cpu_count(monkeypatch):
    """Set the logical processor count that the operating system reports."""
    def set_count(value):
        monkeypatch.setattr(os, "cpu_count", lambda: value)
    return set_count
