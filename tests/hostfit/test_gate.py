"""The solver resource gate: declared minimums against a host snapshot."""

import dataclasses
from fractions import Fraction

import pytest

import torvel_platform.core.host_fit as host_fit
import torvel_platform.core.solver as solver
from conftest import snapshot

GPU = "  GPU: required but none detected"
NONE_DECLARED = ["  (no requirements declared)"]
NVIDIA_ARGS = ["--query-gpu=memory.free", "--format=csv,noheader,nounits"]


def test_solver_lookup_is_bound_when_the_module_loads():
    assert host_fit.get_solver_config is solver.get_solver_config


# ---------------------------------------------------------------- reading the minimums

def test_requirements_from_the_registry(registry):
    registry.serve("full", compute={"requirements": {
        "min_ram_mb": 2048, "min_vram_mb": 400.5, "arch": ["amd64", "arm64"], "gpu_required": "yes"}})
    registry.serve("ramonly", compute={"requirements": {"min_ram_mb": 512}})
    registry.serve("nocompute")
    registry.serve("emptyreq", compute={"requirements": {}, "parallelism": "mpi"})
    registry.serve("thin", status=404)
    req = host_fit.SolverRequirements.from_solver("full")
    assert req == host_fit.SolverRequirements(2048, 400.5, None, ["amd64", "arm64"], True)
    assert host_fit.SolverRequirements.from_solver("ramonly") == host_fit.SolverRequirements(min_ram_mb=512)
    for alias in ("nocompute", "emptyreq", "thin", "unknown"):
        assert host_fit.SolverRequirements.from_solver(alias) is None
    assert host_fit.get_solver_config("thin") == registry.entries["thin"]


def test_requirements_record(records):
    records["s"] = {"compute": {"requirements": {"gpu_required": 0, "min_disk_mb": "8GB"}}}

    class Mine(host_fit.SolverRequirements):
        pass
    req = Mine.from_solver("s")
    assert type(req) is Mine
    assert dataclasses.astuple(req) == (None, None, "8GB", None, False)
    assert host_fit.SolverRequirements() == host_fit.SolverRequirements(None, None, None, None, False)
    req.gpu_required = True
    assert req.gpu_required is True
    with pytest.raises(TypeError, match="solver"):
        host_fit.SolverRequirements.from_solver(7)


# ---------------------------------------------------------------- one comparison

@pytest.mark.parametrize("args, verdict", [
    (("RAM", 450, 500), ("warn", "  RAM: 450 MB available, 500 MB recommended \u2014 marginal")),
    (("RAM", 449, 500), ("warn", "  RAM: 449 MB available, 500 MB recommended \u2014 may be slow or OOM")),
    (("RAM", None, 500), ("warn", "  RAM: cannot probe \u2014 500+ MB needed")),
    (("RAM", -1, 500), ("warn", "  RAM: cannot probe \u2014 500+ MB needed")),
    (("RAM", None, None), ("pass", "")),
    (("RAM", 500, 500), ("pass", "")),
    (("RAM", 0, 0), ("pass", "")),
    (("RAM", 0, -5), ("pass", "")),
    (("RAM", 1536, 1536.7), ("pass", "")),
    (("RAM", 1535.99, 1536.7), ("warn", "  RAM: 1535 MB available, 1536 MB recommended \u2014 marginal")),
    (("RAM", Fraction(7, 2), True), ("pass", "")),
    (("GPU", None, 5, "GB"), ("warn", "  GPU: cannot probe \u2014 5+ GB needed")),
    (("Scratch", 10**30, 10**31, "B"),
     ("warn", f"  Scratch: {10**30} B available, {10**31} B recommended \u2014 may be slow or OOM")),
])
def test_check_resource(args, verdict):
    assert host_fit._check_resource(*args) == verdict


@pytest.mark.parametrize("args, name", [
    (("RAM", 10, "8GB"), "required"),
    (("RAM", "10", 8), "available"),
    ((1, 10, 8), "resource_name"),
    (("RAM", 10, 8, None), "unit"),
])
def test_check_resource_type_errors_name_the_argument(args, name):
    with pytest.raises(TypeError, match=name):
        host_fit._check_resource(*args)


def test_marginal_threshold_is_read_at_each_comparison(monkeypatch):
    assert host_fit._MARGINAL_THRESHOLD == 0.9
    assert host_fit._check_resource("RAM", 260, 500)[1].endswith("may be slow or OOM")
    monkeypatch.setattr(host_fit, "_MARGINAL_THRESHOLD", 0.5)
    assert host_fit._check_resource("RAM", 260, 500)[1].endswith("marginal")
    monkeypatch.setattr(host_fit, "_MARGINAL_THRESHOLD", 1.0)
    assert host_fit._check_resource("RAM", 499, 500)[1].endswith("may be slow or OOM")


# ---------------------------------------------------------------- the gate

def line(name, available, required, tail):
    return f"  {name}: {available} MB available, {required} MB recommended \u2014 {tail}"


ARCH_ARM = "  Architecture: arm64 not in ['amd64'] \u2014 may be incompatible"


@pytest.mark.parametrize("req, hw, severity, messages", [
    ({"arch": ["amd64"]}, snapshot(arch="arm64"), "warn", [ARCH_ARM]),
    ({"min_ram_mb": 500, "min_vram_mb": 400, "min_disk_mb": 100, "arch": ["amd64"], "gpu_required": True},
     snapshot(ram=500, vram=400, disk=100), "pass", []),
    ({"min_ram_mb": 500}, snapshot(ram=450), "warn", [line("RAM", 450, 500, "marginal")]),
    ({"min_ram_mb": 500}, snapshot(ram=449), "warn", [line("RAM", 449, 500, "may be slow or OOM")]),
    ({"min_ram_mb": 1536.7}, snapshot(ram=1536), "pass", []),
    ({"min_vram_mb": 400, "gpu_required": True}, snapshot(), "warn", [GPU]),
    ({"min_vram_mb": 400}, snapshot(), "warn", ["  VRAM: cannot probe \u2014 400+ MB needed"]),
    ({"gpu_required": True, "min_ram_mb": 100, "min_disk_mb": 100}, snapshot(), "warn", [GPU]),
    ({"gpu_required": True, "min_ram_mb": 500}, snapshot(ram=100), "warn",
     [line("RAM", 100, 500, "may be slow or OOM"), GPU]),
    ({"gpu_required": True, "min_disk_mb": 500}, snapshot(disk=480), "warn",
     [line("Disk", 480, 500, "marginal"), GPU]),
    ({"gpu_required": True, "arch": ["amd64"]}, snapshot(arch="arm64"), "warn", [ARCH_ARM, GPU]),
    ({"gpu_required": True, "min_vram_mb": 400, "min_disk_mb": 10}, snapshot(disk=0), "warn",
     [GPU, line("Disk", 0, 10, "may be slow or OOM")]),
    ({"gpu_required": True}, snapshot(vram=0), "pass", []),
    ({"gpu_required": 0, "min_ram_mb": 1}, snapshot(), "pass", []),
    ({"min_vram_mb": 200}, snapshot(vram=0), "warn", [line("VRAM", 0, 200, "may be slow or OOM")]),
    ({"min_disk_mb": 1}, snapshot(disk=0), "warn", [line("Disk", 0, 1, "may be slow or OOM")]),
    ({"arch": []}, snapshot(arch="riscv64"), "pass", []),
    ({"arch": "amd64,arm64"}, snapshot(arch="arm64"), "pass", []),
    ({"arch": "amd64,arm64"}, snapshot(arch="riscv64"), "warn",
     ["  Architecture: riscv64 not in amd64,arm64 \u2014 may be incompatible"]),
    ({"arch": ["AMD64", "arm64"]}, snapshot(arch="amd64"), "warn",
     ["  Architecture: amd64 not in ['AMD64', 'arm64'] \u2014 may be incompatible"]),
    ({"min_ram_mb": 0, "min_disk_mb": -100}, snapshot(ram=0, disk=0), "pass", []),
    ({"min_ram_mb": 500, "min_vram_mb": 400, "min_disk_mb": 100, "arch": ["arm64"]},
     snapshot(ram=-1, vram=399, disk=10, arch="amd64"), "warn",
     ["  RAM: cannot probe \u2014 500+ MB needed", line("VRAM", 399, 400, "marginal"),
      line("Disk", 10, 100, "may be slow or OOM"),
      "  Architecture: amd64 not in ['arm64'] \u2014 may be incompatible"]),
], ids=["arch-only", "all-met-exactly", "ram-450-of-500", "ram-449-of-500", "fraction-truncated",
        "gpu-required-with-vram", "vram-without-gpu", "gpu-line-last", "gpu-after-ram",
        "gpu-after-disk", "gpu-after-arch", "gpu-once", "gpu-with-0-free", "gpu-not-required",
        "vram-0-free", "disk-unreadable", "empty-arch", "arch-text-inside", "arch-text-outside",
        "arch-case-sensitive", "zero-and-negative", "order-of-lines"])
def test_gate_against_a_snapshot(records, hostbin, req, hw, severity, messages):
    records["s"] = {"compute": {"requirements": req}}
    before = dataclasses.replace(hw)
    result = host_fit.gate_solver_resources("s", hw=hw)
    assert result == host_fit.GateResult("s", True, severity, messages)
    assert hostbin.calls() == []
    assert hw == before


def test_gate_reads_the_registry_and_reuses_a_snapshot(registry, hostbin):
    registry.serve("needy", compute={"requirements": {"min_ram_mb": 4096, "gpu_required": True}},
                   overrides={"reject": ["nprocs"]})
    registry.serve("modest")
    registry.serve("thin", status=404)
    record = host_fit.get_solver_config("needy")
    saved = repr(record)
    hw = snapshot(ram=4000)
    results = [host_fit.gate_solver_resources(alias, None, hw) for alias in ("needy", "modest", "thin", "nope")]
    assert [(r.solver, r.passed, r.severity, r.messages) for r in results] == [
        ("needy", True, "warn", [line("RAM", 4000, 4096, "marginal"), GPU]),
        ("modest", True, "pass", NONE_DECLARED),
        ("thin", True, "pass", NONE_DECLARED),
        ("nope", True, "pass", NONE_DECLARED),
    ]
    assert repr(record) == saved
    assert hostbin.calls() == []


def test_gate_probes_the_host_when_no_snapshot_is_given(registry, hostbin, tmp_path, system, monkeypatch,
                                                        cpu_count):
    registry.serve("big", compute={"requirements": {"min_disk_mb": 1, "min_vram_mb": 100}})
    system("Linux", "x86_64")
    cpu_count(4)
    monkeypatch.setattr(host_fit, "_MEMINFO_PATH", tmp_path / "no-meminfo")
    result = host_fit.gate_solver_resources(solver="big", workspace=tmp_path / "missing")
    assert result.severity == "warn"
    assert result.messages == ["  VRAM: cannot probe \u2014 100+ MB needed", line("Disk", 0, 1, "may be slow or OOM")]
    assert hostbin.calls() == [NVIDIA_ARGS, [], []]


def test_gate_without_requirements_starts_nothing(registry, monkeypatch):
    registry.serve("plain")

    def no_probe(*args, **kwargs):
        raise AssertionError("probed")
    monkeypatch.setattr(host_fit.HardwareProbe, "probe", classmethod(no_probe))
    assert host_fit.gate_solver_resources("plain").messages == NONE_DECLARED


def test_gate_errors(records, hostbin, monkeypatch):
    records["bad"] = {"compute": {"requirements": {"min_ram_mb": "8GB"}}}
    with pytest.raises(TypeError, match="required"):
        host_fit.gate_solver_resources("bad", hw=snapshot())
    with pytest.raises(TypeError, match="solver"):
        host_fit.gate_solver_resources(b"bad")
    with pytest.raises(TypeError, match="workspace"):
        host_fit.gate_solver_resources("bad", 5)

    def broken(alias):
        raise RuntimeError("registry unreadable")
    monkeypatch.setattr(host_fit, "get_solver_config", broken)
    with pytest.raises(RuntimeError, match="registry unreadable"):
        host_fit.gate_solver_resources("bad", hw=snapshot())
    assert hostbin.calls() == []


def test_gate_result_record():
    assert [f.name for f in dataclasses.fields(host_fit.GateResult)] == ["solver", "passed", "severity", "messages"]
    with pytest.raises(TypeError):
        host_fit.GateResult("s", True, "pass")
    assert host_fit.GateResult.__module__ == "torvel_platform.core.host_fit"
