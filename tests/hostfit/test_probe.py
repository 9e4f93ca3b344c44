"""The hardware probe: memory, GPU memory, architecture, disk, the snapshot."""

import ctypes
import dataclasses
import os
import shutil
import sys
import time
from pathlib import Path

import pytest

import torvel_platform.core.host_fit as host_fit
import torvel_platform.core.workspace as workspace

NVIDIA_ARGS = ["--query-gpu=memory.free", "--format=csv,noheader,nounits"]


# ---------------------------------------------------------------- memory

@pytest.mark.parametrize("text, mb", [
    ("MemTotal:       32000000 kB\nMemFree: 100 kB\nMemAvailable:   1048576 kB\n", 1024),
    ("MemAvailable: 1000 kB\n", 0),
    ("MemTotal: 2048 kB\nMemFree: 2048 kB\n", None),
    ("MemAvailable: 2048 kB\nMemAvailable: 4096 kB\n", 2),
    ("  MemAvailable: 2048 kB\nMemAvailable: 3072 kB\n", 3),
    ("memavailable: 2048 kB\n", None),
    ("MemAvailable:\t+2_048\tkB", 2),
    ("", None),
    # Text decoded with surrogate escapes (undecodable bytes kept) is still text.
    ("Name: \udc80\nMemAvailable: 2048 kB \udcff\n", 2),
    ("Mem\udc80Available: 2048 kB\n", None),
])
def test_parse_meminfo(text, mb):
    assert host_fit._parse_meminfo(text) == mb


@pytest.mark.parametrize("text", ["MemAvailable:\n", "MemAvailable: lots kB\n", "MemAvailable: 1.5 kB\nMemFree: 3 kB"])
def test_parse_meminfo_malformed_figure_raises(text):
    with pytest.raises(ValueError):
        host_fit._parse_meminfo(text)


def test_parse_meminfo_takes_text_only():
    with pytest.raises(TypeError, match="text"):
        host_fit._parse_meminfo(b"MemAvailable: 2048 kB")


@pytest.mark.parametrize("content, mb", [
    ("MemAvailable: 1048576 kB\n", 1024),
    ("MemAvailable: 1000 kB\n", 0),
    ("MemTotal: 9999999 kB\nMemFree: 9999999 kB\n", 0),
    ("MemAvailable: many kB\n", 0),
    ("MemAvailable:\n", 0),
    (None, 0),
], ids=["1024", "below-1-MB", "no-line", "malformed", "no-figure", "missing-file"])
def test_linux_memory_from_the_memory_file(tmp_path, monkeypatch, system, hostbin, content, mb):
    system("Linux")
    path = tmp_path / "meminfo"
    if content is not None:
        path.write_text(content)
    monkeypatch.setattr(host_fit, "_MEMINFO_PATH", str(path))
    assert host_fit._probe_ram() == mb
    assert hostbin.calls() == []


@pytest.mark.skipif(sys.platform != "linux", reason="needs the Linux memory file")
def test_linux_memory_of_this_host():
    assert host_fit._MEMINFO_PATH == "/proc/meminfo"
    assert host_fit._probe_ram() > 0


@pytest.fixture
def darwin(system, monkeypatch):
    """macOS as the probe sees it: sysconf answers from ``figures``."""
    system("Darwin")
    figures = {"SC_AVPHYS_PAGES": 0, "SC_PAGE_SIZE": 4096}
    monkeypatch.setattr(os, "sysconf_names", {"SC_AVPHYS_PAGES": 1, "SC_PAGE_SIZE": 2}, raising=False)
    monkeypatch.setattr(os, "sysconf", lambda name: figures[name], raising=False)
    return figures


@pytest.mark.parametrize("pages, size, mb", [(4096, 4096, 16), (100, 4096, 0), (2**40, 2**14, 2**34)])
def test_macos_memory_from_page_figures(darwin, hostbin, pages, size, mb):
    darwin.update(SC_AVPHYS_PAGES=pages, SC_PAGE_SIZE=size)
    hostbin.configure("sysctl", stdout=f"{2**34}\n")
    assert host_fit._probe_ram() == mb
    assert hostbin.calls("sysctl") == []


@pytest.mark.parametrize("pages, size", [(0, 4096), (4096, 0), (-1, 4096)])
def test_macos_memory_without_usable_page_figures_takes_the_total(darwin, hostbin, pages, size):
    darwin.update(SC_AVPHYS_PAGES=pages, SC_PAGE_SIZE=size)
    hostbin.configure("sysctl", stdout=f"  {2**34}\n")
    assert host_fit._probe_ram() == 16384
    assert hostbin.calls("sysctl") == [["-n", "hw.memsize"]]


def test_macos_memory_when_sysconf_lacks_the_name_or_fails(darwin, hostbin, monkeypatch):
    hostbin.configure("sysctl", stdout=f"{2**34}\n")
    monkeypatch.setattr(os, "sysconf_names", {"SC_PAGE_SIZE": 2})
    assert host_fit._probe_ram() == 16384

    def broken(name):
        raise OSError("no such figure")
    monkeypatch.setattr(os, "sysconf_names", {"SC_AVPHYS_PAGES": 1, "SC_PAGE_SIZE": 2})
    monkeypatch.setattr(os, "sysconf", broken)
    assert host_fit._probe_ram() == 16384
    monkeypatch.delattr(os, "sysconf")
    assert host_fit._probe_ram() == 16384
    assert len(hostbin.calls("sysctl")) == 3


@pytest.mark.parametrize("sysctl, total", [
    (dict(stdout="17179869184\n", exit=1), 16384),
    (dict(stdout="", exit=1), None),
    (dict(stdout="0\n"), None),
    (dict(stdout="-5\n"), None),
    (dict(stdout="524288\n"), 0),
    (dict(stdout="16 GB\n"), None),
    (None, None),
], ids=["exit-not-tested", "failing", "zero", "negative", "below-1-MB", "not-a-number", "missing"])
def test_ram_from_sysctl(darwin, hostbin, sysctl, total):
    if sysctl is None:
        hostbin.remove("sysctl")
    else:
        hostbin.configure("sysctl", **sysctl)
    assert host_fit._ram_from_sysctl() == total
    # With no usable page figures the probe answers the total, or 0.
    assert host_fit._probe_ram() == (total or 0)


class FakeKernel32:
    def __init__(self, ok, avail):
        self.ok, self.avail, self.seen = ok, avail, []

    def GlobalMemoryStatusEx(self, ref):
        status = ref._obj
        self.seen.append((status.dwLength, ctypes.sizeof(status), status.ullAvailPhys))
        status.ullAvailPhys = self.avail
        status.ullTotalPhys = 10 * self.avail
        return self.ok


@pytest.mark.parametrize("ok, avail, mb", [(1, 3 * 2**30 + 5, 3072), (1, 0, 0), (0, 2**30, 0)])
def test_windows_memory_status_call(system, monkeypatch, ok, avail, mb):
    system("Windows")
    kernel32 = FakeKernel32(ok, avail)
    monkeypatch.setattr(ctypes, "windll", type("WinDLL", (), {"kernel32": kernel32})(), raising=False)
    assert host_fit._probe_ram() == mb
    # The record is the platform's 64-byte layout, zeroed, its length set.
    assert kernel32.seen == [(64, 64, 0)]


@pytest.mark.parametrize("name", ["Windows", "FreeBSD", "linux", ""])
def test_memory_on_other_systems_is_zero(system, hostbin, name):
    system(name)
    hostbin.configure("sysctl", stdout=f"{2**34}\n")
    if name == "Windows" and sys.platform == "win32":
        pytest.skip("the real memory-status call answers here")
    assert host_fit._probe_ram() == 0
    assert hostbin.calls() == []


# ---------------------------------------------------------------- GPU memory

@pytest.mark.parametrize("answer, mb", [
    (dict(stdout="500\n300\n"), 800),
    (dict(stdout="  500 \n\t300\t\n\n"), 800),
    (dict(stdout="500\n[N/A]\n"), 500),
    (dict(stdout="[N/A]\n"), 0),
    (dict(stdout=""), 0),
    (dict(stdout="\uff15\uff10\uff10\n"), 0),
    (dict(stdout="500\n", exit=9), None),
    (dict(stdout="", stderr="NVIDIA-SMI has failed\n", exit=255), None),
], ids=["two-gpus", "padded", "one-without-figure", "no-digit-line", "empty", "wide-digits",
        "failing-exit", "failing-driver"])
def test_probe_vram(hostbin, answer, mb):
    hostbin.configure("nvidia-smi", **answer)
    assert host_fit._probe_vram() == mb
    assert hostbin.calls("nvidia-smi") == [NVIDIA_ARGS]


def test_probe_vram_without_nvidia_smi_starts_nothing(hostbin):
    hostbin.remove("nvidia-smi")
    assert host_fit._probe_vram() is None
    assert hostbin.calls() == []


# ---------------------------------------------------------------- architecture

@pytest.mark.parametrize("machine, arch", [
    ("x86_64", "amd64"), ("AMD64", "amd64"), ("aarch64", "arm64"), ("arm64", "arm64"),
    ("ARM64", "ARM64"), ("i686", "i686"), ("riscv64", "riscv64"), ("amd64", "amd64"), ("", ""),
])
def test_probe_arch(system, machine, arch):
    system(machine=machine)
    assert host_fit._probe_arch() == arch


# ---------------------------------------------------------------- disk

@pytest.fixture
def disk_usage(monkeypatch):
    """Record every folder measured and the free bytes answered."""
    seen = []
    real = shutil.disk_usage

    def recording(folder):
        usage = real(folder)
        seen.append((folder, usage.free))
        return usage
    monkeypatch.setattr(shutil, "disk_usage", recording)
    return seen


def test_disk_as_path_and_as_text(tmp_path, disk_usage):
    a = host_fit._probe_disk(tmp_path)
    b = host_fit._probe_disk(str(tmp_path))
    assert [folder for folder, _ in disk_usage] == [str(tmp_path)] * 2
    assert [a, b] == [free // 1048576 for _, free in disk_usage]
    assert a > 0


def test_disk_that_cannot_be_measured_is_zero(tmp_path, monkeypatch):
    missing = tmp_path / "missing"
    assert host_fit._probe_disk(missing) == 0
    assert host_fit._probe_disk(str(missing)) == 0
    # An empty text is measured as it stands, not replaced by the workspace root.
    monkeypatch.setenv("TORVEL_ROOT", str(tmp_path))
    assert host_fit._probe_disk("") == 0


def test_disk_of_the_workspace_root(tmp_path, monkeypatch, disk_usage):
    monkeypatch.setenv("TORVEL_ROOT", str(tmp_path))
    assert host_fit._probe_disk() == disk_usage[0][1] // 1048576
    assert disk_usage[0][0] == str(tmp_path)


@pytest.mark.parametrize("bad", [3, b"/tmp", ["/tmp"]])
def test_workspace_must_be_a_path_or_text(bad, hostbin):
    for call in (host_fit._probe_disk, host_fit.HardwareProbe.probe):
        with pytest.raises(TypeError, match="workspace"):
            call(bad)
    assert hostbin.calls() == []


# ---------------------------------------------------------------- the snapshot

@pytest.fixture
def host(tmp_path, monkeypatch, system, hostbin, cpu_count):
    system("Linux", "aarch64")
    meminfo = tmp_path / "meminfo"
    meminfo.write_text("MemAvailable: 8388608 kB\n")
    monkeypatch.setattr(host_fit, "_MEMINFO_PATH", meminfo)
    cpu_count(16)
    hostbin.configure("lscpu", stdout="Core(s) per socket: 6\nSocket(s): 1\n")
    hostbin.configure("nvidia-smi", stdout="1200\n800\n")
    return hostbin


def test_probe_takes_every_figure(host, tmp_path, disk_usage):
    hw = host_fit.HardwareProbe.probe(workspace=tmp_path)
    assert hw == host_fit.HardwareProbe(8192, 2000, 6, "arm64", disk_usage[0][1] // 1048576)
    assert [c for c in host.calls()] == [NVIDIA_ARGS, []]
    assert disk_usage[0][0] == str(tmp_path)


def test_probe_failures_give_failure_values(host, tmp_path, monkeypatch, cpu_count):
    monkeypatch.setattr(host_fit, "_MEMINFO_PATH", tmp_path / "none")
    host.remove("nvidia-smi")
    host.remove("lscpu")
    cpu_count(None)
    hw = host_fit.HardwareProbe.probe(str(tmp_path / "gone"))
    assert dataclasses.astuple(hw) == (0, None, 1, "arm64", 0)


def test_probe_passes_on_a_failing_workspace_root(host, monkeypatch):
    def broken():
        raise RuntimeError("no workspace here")
    monkeypatch.setattr(workspace, "workspace_root", broken)
    with pytest.raises(RuntimeError, match="no workspace here"):
        host_fit.HardwareProbe.probe()
    with pytest.raises(RuntimeError, match="no workspace here"):
        host_fit._probe_disk(None)


def test_probe_record_is_a_plain_mutable_value(host, tmp_path):
    class Snapshot(host_fit.HardwareProbe):
        pass
    hw = Snapshot.probe(tmp_path)
    assert type(hw) is Snapshot
    assert [f.name for f in dataclasses.fields(host_fit.HardwareProbe)] == [
        "ram_mb", "vram_mb", "cpu_cores", "arch", "disk_mb"]
    with pytest.raises(TypeError):
        host_fit.HardwareProbe(1, 2, 3, "amd64")
    hw.ram_mb = 5
    assert hw.ram_mb == 5 and hw != host_fit.HardwareProbe.probe(tmp_path)


# ---------------------------------------------------------------- time-outs

@pytest.mark.slow
@pytest.mark.parametrize("program, probe", [
    ("nvidia-smi", host_fit._probe_vram),
    ("sysctl", host_fit._ram_from_sysctl),
])
def test_hanging_program_is_killed_after_five_seconds(hostbin, program, probe):
    hostbin.configure(program, stdout="500\n", sleep=60)
    start = time.monotonic()
    assert probe() is None
    assert 4.5 < time.monotonic() - start < 15
