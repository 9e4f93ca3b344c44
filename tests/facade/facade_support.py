"""Solver registries of the product facade tests: endpoint solvers whose
contracts a loopback HTTP server serves, image solvers answered by the fake
container client."""

from __future__ import annotations

import itertools
import os
from pathlib import Path

import torvel_platform.core.solver as solver
from support.fakebin import FakeBin
from support.registry_docs import dump, use_registry

AERO_KPIS = {
    "cd": {"unit": "-", "direction": "minimize", "name": "Drag coefficient"},
    "cl": {"unit": "-", "direction": "neutral"},
}
DYN_KPIS = {"lap_time": {"unit": "s", "direction": "minimize"}}


def contract(name, products, kpis=None, scope=None, **extra) -> dict:
    """A solver.yaml document: ``products`` maps product name to its
    declaration (``domain``, ``inputs``)."""
    doc = {"name": name, "version": "1.0", "kpis": kpis if kpis is not None else AERO_KPIS,
           "products": products}
    if scope is not None:
        doc["scope"] = scope
    doc.update(extra)
    return doc


_REGISTRY_IDS = itertools.count(1)


class Registry:
    def __init__(self, tmp_path: Path, fake_bin, server):
        self.home = tmp_path / "registry-home"
        self.user_file = self.home / "solvers-registry.yaml"
        self.defaults_file = tmp_path / "solvers-defaults.yaml"
        self.fake_bin = fake_bin
        self.server = server
        self.prefix = f"/reg{next(_REGISTRY_IDS)}"  # routes of this registry on the shared server
        self.entries: dict = {}
        self.images_present: set = set()
        self.image_files: dict = {}
        self.home.mkdir()
        self.defaults_file.write_text(dump({"solvers": {}, "domains": {}}), encoding="utf-8")
        self._write()

    def _write(self):
        self.user_file.write_text(dump({"solvers": self.entries}), encoding="utf-8")
        self.fake_bin.configure(
            "docker",
            images={ref: {"Architecture": "amd64", "Os": "linux"} for ref in self.images_present},
            files={ref: {"/solver/solver.yaml": dump(doc)} for ref, doc in self.image_files.items()},
        )
        solver._registry_reload()
        solver.invalidate_solver_cache()

    def endpoint(self, alias, doc) -> str:
        """An endpoint solver whose contract ``doc`` the loopback server serves."""
        self.server.route(f"{self.prefix}/{alias}/solver.yaml", body=dump(doc))
        self.entries[alias] = {"endpoint": f"{self.server.url}{self.prefix}/{alias}"}
        self._write()
        return self.entries[alias]["endpoint"]

    def image(self, alias, image, doc=None, present=True):
        """An image solver; its contract readable from the image when present."""
        self.entries[alias] = {"image": image}
        if present:
            self.images_present.add(image)
            if doc is not None:
                self.image_files[image] = doc
        self._write()

    def remove(self, alias):
        del self.entries[alias]
        self._write()


AERO = {"domain": "aero", "inputs": {}}
DYN = {"domain": "dynamics", "inputs": {}}


def serve(reg, alias, products, kpis=None, scope=None, name=None, **extra) -> str:
    """Register the endpoint solver ``alias`` declaring ``products`` (product
    name -> declaration); its scope lists those products unless given."""
    if scope is None:
        scope = {"products": list(products)}
    return reg.endpoint(alias, contract(alias.title() if name is None else name, products, kpis,
                                        scope=scope, **extra))


def scratch_registry(folder: Path, mp, server) -> Registry:
    """A scratch registry in ``folder``: its own fake ``docker`` first on PATH,
    the solver module pointed at its files with empty caches, and the products
    folder ``folder``/products; ``mp`` (a MonkeyPatch) undoes it all."""
    fake_bin = FakeBin(folder / "fakebin")
    mp.setenv("PATH", str(fake_bin.bin_dir) + os.pathsep + os.environ.get("PATH", ""))
    for key, value in fake_bin.env().items():
        mp.setenv(key, value)
    (folder / "products").mkdir(exist_ok=True)
    mp.setenv("TORVEL_PRODUCTS_DIR", str(folder / "products"))
    use_registry(mp.setattr, user=folder / "registry-home" / "solvers-registry.yaml",
                 mirror=folder / "registry-home" / "registry-mirror.yaml",
                 defaults=folder / "solvers-defaults.yaml")
    return Registry(folder, fake_bin, server)
