"""Fixtures of the gateway tests: the real gateway process and a scratch
site for it (home folder with a user solver registry, products, work folder,
the fake container client on PATH), with a solver at an endpoint and a
product to run it for, and as the owner's own site (its gateway is the
account's own gateway of this home)."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from support.gateway import gateway_process  # noqa: F401
from support.httpserver import Response
from support.listeners import listeners  # noqa: F401
from support.registry_docs import contract, dump
from support.usd_product import build_product


class Site:
    def __init__(self, root: Path, fake_bin):
        self.home = root / "home"
        self.products = root / "products"
        self.work = root / "work"
        self.fake_bin = fake_bin
        for folder in (self.home, self.products, self.work):
            folder.mkdir(parents=True)
        self.solvers({})

    def solvers(self, entries: dict) -> None:
        """The user registry of the gateway's home folder."""
        (self.home / "solvers-registry.yaml").write_text(dump({"solvers": entries}), encoding="utf-8")

    def endpoint_solver(self, server, run, *, layers=("prototype",)):
        """The solver "svc" at an endpoint of the loopback ``server`` (its
        contract declares cd; its /run answers with ``run``, a response or a
        handler), alone in the user registry, and the product "car1" with
        ``layers`` to run it for; the product."""
        server.route("/svc/solver.yaml", body=dump(contract("Svc", kpis={"cd": {"direction": "minimize"}})))
        server.route("/svc/run", run, method="POST")
        self.solvers({"svc": {"endpoint": server.url + "/svc"}})
        return build_product(self.products, "car1", layers=layers)

    def env(self, **extra) -> dict:
        env = {
            "TORVEL_HOME": str(self.home),
            "TORVEL_PRODUCTS_DIR": str(self.products),
            "TORVEL_WORK_ROOT": str(self.work),
            "TORVEL_TARGET_REFRESH": "auto",
        }
        env.update({key: str(value) for key, value in extra.items()})
        return env


@pytest.fixture
def site(tmp_path, fake_bin, monkeypatch) -> Site:
    s = Site(tmp_path / "site", fake_bin)
    # The host side (client, product readers) sees the same products folder.
    monkeypatch.setenv("TORVEL_PRODUCTS_DIR", str(s.products))
    fake_bin.configure("docker", images={}, files={})
    return s


@pytest.fixture
def solver_site(site, http_server):
    """The site with a solver served at an endpoint on a loopback server, and
    a product to run it for."""
    site.endpoint_solver(http_server, Response(200, {"status": "success", "cd": 0.1}))
    return site


@pytest.fixture
def owner_site(solver_site, monkeypatch):
    """The solver site whose home is this process's TORVEL_HOME as gateway
    control reads it, as for a gateway that the start on demand started: a
    gateway started with the site's environment is the owner's own."""
    from torvel_platform.core import gateway_control

    solver_site.home.chmod(0o700)
    monkeypatch.setattr(gateway_control, "TORVEL_HOME", solver_site.home)
    return solver_site
