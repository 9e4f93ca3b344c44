"""Fixtures of the gateway tests: the real gateway process and a scratch
site for it (home folder with a user solver registry, products, work folder,
the fake container client on PATH)."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from support.gateway import gateway_process  # noqa: F401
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
