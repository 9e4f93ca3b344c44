"""Physical core count from lscpu, with its fallbacks."""

import os
import time

import pytest

import torvel_platform.core.host_fit as host_fit

HYBRID = """Architecture:            x86_64
CPU(s):                  14
On-line CPU(s) list:     0-13
Vendor ID:               GenuineIntel
Model name:              12th Gen Intel(R) Core(TM) i7-1260P
Thread(s) per core:      2
Core(s) per socket:      12
Socket(s):               1
NUMA node0 CPU(s):       0-13
"""
CLUSTERS = """Core(s) per socket: 10
Socket(s): 1
Thread(s) per core: 1
Core(s) per socket: 10
Socket(s): 1
Thread(s) per core: 1
"""


# lscpu's answer (text, exit status, or None when it is missing), the logical
# count, what lscpu states, the answer, and how often lscpu ran.
@pytest.mark.parametrize("lscpu, logical, stated, cores, runs", [
    ((HYBRID, 0), 14, 12, 12, 1),
    ((CLUSTERS, 0), 24, 20, 20, 1),
    (("Core(s) per socket: 16\nSocket(s): 2\nThread(s) per core: 2\n", 0), 64, 32, 32, 1),
    (("Core(s) per socket: 16\nSocket(s): 1\n", 0), 8, 16, 8, 1),
    (("Core(s) per socket: 0\nSocket(s): 1\nThread(s) per core: 2\n", 0), 8, None, 4, 2),
    (("Core(s) per socket: 4\nSocket(s): 0\n", 0), 8, None, 8, 2),
    (("Core(s) per socket: 6\nSocket(s): -\n", 0), 12, 6, 6, 1),
    (("Socket(s): 2\nCore(s) per socket: 4\nSocket(s): 1\n", 0), 16, 8, 8, 1),
    (("Thread(s) per core: 2\n", 0), 8, None, 4, 2),
    (("Thread(s) per core: 2\nThread(s) per core: 1\n", 0), 8, None, 4, 2),
    (("Thread(s) per core: 0\n", 0), 8, None, 8, 2),
    (("Kern(e) pro Sockel: 4\nThread(s) pro Kern: 2\n", 0), 8, None, 8, 2),
    (("", 1), 6, None, 6, 2),
    (("Core(s) per socket: 4\n", 0), None, 4, 1, 1),
    (("Thread(s) per core: 2\n", 0), 1, None, 1, 2),
    (None, 12, None, 12, 0),
    (None, None, None, 1, 0),
    (None, 0, None, 1, 0),
], ids=["hybrid", "two-clusters", "dual-socket", "more-than-logical", "zero-cores", "zero-sockets",
        "dash-socket", "largest-socket", "threads-only", "largest-threads", "zero-threads",
        "translated", "failing-exit", "no-logical-count", "threads-above-logical", "no-lscpu",
        "nothing-at-all", "logical-zero"])
def test_physical_cores(hostbin, cpu_count, lscpu, logical, stated, cores, runs):
    cpu_count(logical)
    if lscpu is None:
        hostbin.remove("lscpu")
    else:
        hostbin.configure("lscpu", stdout=lscpu[0], exit=lscpu[1])
    assert host_fit.physical_cores() == cores
    assert hostbin.calls("lscpu") == [[]] * runs
    assert host_fit._cores_from_lscpu() == stated


def test_lscpu_text_and_threads(hostbin):
    hostbin.configure("lscpu", stdout="Thread(s) per core: 2 \n", stdout_hex="ff0a", stderr="noise\n", exit=3)
    # The exit status is not looked at; undecodable bytes are replaced.
    assert host_fit._lscpu_text() == "Thread(s) per core: 2 \n\ufffd\n"
    assert host_fit._threads_per_core() == 2
    hostbin.remove("lscpu")
    assert host_fit._lscpu_text() is None
    assert host_fit._threads_per_core() == 1
    assert host_fit._cores_from_lscpu() is None


def test_lscpu_that_may_not_be_run_counts_as_missing(hostbin, cpu_count):
    cpu_count(6)
    hostbin.configure("lscpu", stdout="Core(s) per socket: 2\n")
    (hostbin.bin_dir / "lscpu").chmod(0o644)
    assert host_fit._lscpu_text() is None
    assert host_fit.physical_cores() == 6


def test_real_host_count_is_within_bounds():
    cores = host_fit.physical_cores()
    assert isinstance(cores, int) and 1 <= cores <= (os.cpu_count() or 1)


@pytest.mark.slow
def test_hanging_lscpu_is_killed_after_five_seconds(hostbin, cpu_count):
    cpu_count(4)
    hostbin.configure("lscpu", stdout="Core(s) per socket: 2\n", sleep=60)
    start = time.monotonic()
    assert host_fit._lscpu_text() is None
    assert 4.5 < time.monotonic() - start < 15
