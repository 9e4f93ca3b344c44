"""Shared fixtures.

TORVEL_HOME is pointed at a scratch folder before the package is first
imported, so no test touches the real home folder.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import time
from pathlib import Path

_SCRATCH = Path(tempfile.mkdtemp(prefix="torvel-tests-"))
os.environ["TORVEL_HOME"] = str(_SCRATCH / "home")
for _var in (
    "TORVEL_ROOT", "TORVEL_PRODUCTS_DIR", "TORVEL_TARGET_REFRESH", "TORVEL_GATEWAY_PORT",
    "TORVEL_GATEWAY_HOST", "TORVEL_LOG_DIR", "TORVEL_WORK_ROOT", "TORVEL_STALL_TIMEOUT",
    "TORVEL_CPU_IDLE_THRESHOLD", "TORVEL_MAX_RUN_SECONDS", "TORVEL_CIRCUIT_BREAKER_FAILURES",
    "TORVEL_CIRCUIT_BREAKER_RESET_S", "TORVEL_LLM_EGRESS", "TORVEL_LLM_DETECT",
):
    os.environ.pop(_var, None)

import pytest  # noqa: E402

from support.fakebin import FakeBin  # noqa: E402
from support.httpserver import serving  # noqa: E402
from support.unprivileged import other_account, remove_copies, unprivileged  # noqa: E402,F401


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_SCRATCH, ignore_errors=True)
    remove_copies()


@pytest.fixture(scope="session")
def torvel_home() -> Path:
    """The TORVEL_HOME of this test session (fixed at import of the package)."""
    return Path(os.environ["TORVEL_HOME"])


@pytest.fixture
def fake_bin(tmp_path, monkeypatch) -> FakeBin:
    """Fake host programs (docker, ...) first on PATH; each records its argv."""
    fb = FakeBin(tmp_path / "fakebin")
    monkeypatch.setenv("PATH", str(fb.bin_dir) + os.pathsep + os.environ.get("PATH", ""))
    for key, value in fb.env().items():
        monkeypatch.setenv(key, value)
    return fb


@pytest.fixture
def http_server():
    """A loopback HTTP server on 127.0.0.1 with routes set by the test."""
    yield from serving()


@pytest.fixture
def host_tz():
    """Set the process's local zone (TZ + tzset); restored afterwards."""
    saved = os.environ.get("TZ")

    def set_tz(value):
        if value is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = value
        time.tzset()

    yield set_tz
    set_tz(saved)
