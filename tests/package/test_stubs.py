"""The typed stubs: installed beside each extension module with a py.typed
marker, and consistent with the modules as mypy's stubtest sees them."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support.extension_modules import EXTENSION_MODULES

HERE = Path(__file__).resolve().parent
DRIVER = HERE / "stubtest_driver.py"
CONFIG = HERE / "stubtest.ini"
ALLOWLIST = HERE / "stubtest-allowlist.txt"


def _stubtest(modules, cwd: Path, env_extra: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    import os

    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    env.update(env_extra or {})
    return subprocess.run(
        [sys.executable, str(DRIVER), "--concise", "--mypy-config-file", str(CONFIG),
         "--allowlist", str(ALLOWLIST), *modules],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=600,
    )


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_stub_installed_beside_the_module(name):
    spec = importlib.util.find_spec(name)
    assert spec is not None and spec.origin, f"{name} is not installed"
    origin = Path(spec.origin)
    stub = origin.with_name(name.rsplit(".", 1)[1] + ".pyi")
    assert stub.is_file(), f"no stub beside {origin.name}"
    package_root = Path(importlib.util.find_spec("torvel_platform").origin).parent
    assert (package_root / "py.typed").is_file()


def test_stubtest_passes_over_all_extension_modules(tmp_path):
    """One stubtest run over the 24 modules, against the installed stubs."""
    proc = _stubtest(EXTENSION_MODULES, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stubtest_checks_compiled_signatures(tmp_path):
    """The check reads pybind11 signatures: a stub that gets a parameter name,
    a keyword-only marker or a default wrong is reported, for a module
    function, a method and a class method alike, and in a module that keeps
    signatures out of its docstrings."""
    stubs = tmp_path / "stubs" / "torvel_platform"
    (stubs / "core").mkdir(parents=True)
    (stubs / "__init__.pyi").write_text("")
    (stubs / "core" / "__init__.pyi").write_text("")
    (stubs / "core" / "paths.pyi").write_text(textwrap.dedent("""
        from pathlib import Path
        TORVEL_HOME: Path
        def _resolve() -> Path: ...
        def check_version_upgrade() -> bool: ...
        def relative_path(path: Path, *, root: str | None = "") -> Path: ...
    """))
    (stubs / "core" / "container_tools.pyi").write_text(textwrap.dedent("""
        def docker_cat(image: str, path: str, timeout: int = 10) -> str | None: ...
        class _LayerProgress:
            def __init__(self) -> None: ...
            def feed(self, text: str) -> float | None: ...
    """))
    (stubs / "core" / "host_fit.pyi").write_text(textwrap.dedent("""
        class HardwareProbe:
            ram_mb: int
            vram_mb: int | None
            cpu_cores: int
            arch: str
            disk_mb: int
            def __init__(self, ram_mb: int, vram_mb: int | None, cpu_cores: int, arch: str, disk_mb: int) -> None: ...
            @classmethod
            def probe(cls, folder: str | None = None) -> "HardwareProbe": ...
    """))
    (stubs / "llm").mkdir()
    (stubs / "llm" / "__init__.pyi").write_text("")
    (stubs / "llm" / "ollama_client.pyi").write_text(textwrap.dedent("""
        class OllamaClient:
            def chat(self, messages: list[object], tool: object = None) -> object: ...
    """))
    proc = _stubtest(
        ["torvel_platform.core.paths", "torvel_platform.core.container_tools", "torvel_platform.core.host_fit",
         "torvel_platform.llm.ollama_client"],
        cwd=tmp_path, env_extra={"MYPYPATH": str(tmp_path / "stubs")},
    )
    out = proc.stdout
    assert proc.returncode != 0
    assert 'relative_path is inconsistent, runtime parameter "root" is not keyword-only' in out
    assert 'docker_cat is inconsistent, runtime parameter "timeout" has a default value of 15' in out
    assert 'feed is inconsistent, stub parameter "text" differs from runtime parameter "line"' in out
    assert 'probe is inconsistent, stub parameter "folder" differs from runtime parameter "workspace"' in out
    assert 'chat is inconsistent, stub parameter "tool" differs from runtime parameter "tools"' in out
