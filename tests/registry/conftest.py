"""Fixtures of the solver registry tests.

Every test gets its own registry files (defaults, user registry, mirror) in a
scratch folder, empty caches, and the fake ``docker`` first on PATH, so the
real container client is never reached.
"""

from __future__ import annotations

from pathlib import Path

import pytest
import yaml

from support.registry_docs import dump, use_registry


class Registry:
    def __init__(self, tmp_path: Path, fake_bin):
        self.home = tmp_path / "home"
        self.user_file = self.home / "solvers-registry.yaml"
        self.mirror_file = self.home / "registry-mirror.yaml"
        self.defaults_file = tmp_path / "solvers-defaults.yaml"
        self.fake_bin = fake_bin
        self.home.mkdir()

    def defaults(self, solvers=None, domains=None, text=None):
        doc = {"solvers": solvers or {}, "domains": domains or {}}
        self.defaults_file.write_text(text if text is not None else dump(doc), encoding="utf-8")

    def user(self, solvers=None, text=None):
        self.user_file.write_text(text if text is not None else dump({"solvers": solvers or {}}),
                                  encoding="utf-8")

    def mirror(self, doc=None, text=None):
        self.mirror_file.write_text(text if text is not None else dump(doc), encoding="utf-8")

    def images(self, present=(), files=None):
        """Images on the host (``present``) and the files they hold
        (``files``: ref -> solver.yaml text or document)."""
        files = files or {}
        self.fake_bin.configure(
            "docker",
            images={ref: {"Architecture": "amd64", "Os": "linux"} for ref in present},
            files={ref: {"/solver/solver.yaml": doc if isinstance(doc, str) else dump(doc)}
                   for ref, doc in files.items()},
        )

    def inspect_calls(self) -> list[list[str]]:
        """The registry's presence tests (`image inspect <ref>`, no format option,
        unlike the architecture probe of the file read)."""
        return [argv for argv in self.fake_bin.calls("docker")
                if argv[:2] == ["image", "inspect"] and len(argv) == 3]


@pytest.fixture(autouse=True)
def reg(tmp_path, monkeypatch, fake_bin) -> Registry:
    r = Registry(tmp_path, fake_bin)
    use_registry(monkeypatch.setattr, user=r.user_file, mirror=r.mirror_file, defaults=r.defaults_file)
    r.defaults()
    r.images()
    return r


@pytest.fixture
def caplog_solver(caplog):
    caplog.set_level("DEBUG", logger="torvel.solver")
    return caplog
