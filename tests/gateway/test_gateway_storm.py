"""The owner keeps its gateway through another account's storm of
connections: four processes of uid 65534 keep 2,000 connects each in flight
to the gateway's port for 45 s, so the gateway's listen queue stays full and
the owner's own connection attempts are dropped and sent again. Every
``ensure_gateway()`` of the owner meanwhile reuses the running gateway (and
never takes the port for free), every run succeeds and leaves its run record,
and the gateway lives.

The whole scenario runs in a network namespace of the test's own
(``support/storm.py``), so the storm reaches no other loopback listener on
the machine."""

from __future__ import annotations

import json
import sys
import time

import pytest

from support import storm
from support.waits import eventually

pytestmark = pytest.mark.alone

DURATION_S = 45.0
PROCESSES = 4
IN_FLIGHT = 2000
# The scenario ends by itself after the storm: set-up, the storm, a last
# round begun just before its end, and the stops.
TIMEOUT_S = 110.0
# At least this many owner rounds fall in the storm.
ROUNDS_AT_LEAST = 2


def _failures(rounds: list[dict]) -> list[str]:
    """Each failure of the owner's calls, with its round and its time in the
    storm; a count of the failed calls first."""
    failures = [f"round {entry['round']} at {entry['at_s']} s: {failure}" for entry in rounds
                for failure in entry["failures"]]
    if not failures:
        return []
    ensures = sum(any(failure.startswith("ensure_gateway") for failure in entry["failures"]) for entry in rounds)
    runs = sum(not entry["simulated"] for entry in rounds)
    return [f"{ensures} of {len(rounds)} ensure_gateway() calls and {runs} of {len(rounds)} runs failed:",
            *failures]


@pytest.mark.slow
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="network namespaces are Linux's")
def test_the_owner_keeps_its_gateway_through_another_accounts_connect_storm(tmp_path, other_account):
    reason = storm.namespace_unavailable()
    if reason is not None:
        pytest.skip(reason)
    program = storm.build_program(other_account.folder)
    scratch = tmp_path / "storm"

    began = time.monotonic()
    try:
        with storm.scenario(scratch, program, duration_s=DURATION_S, processes=PROCESSES,
                            in_flight=IN_FLIGHT) as child:
            report = child.report(timeout=TIMEOUT_S)
    finally:
        assert eventually(lambda: storm.leftovers(scratch, program) == {}, timeout=10.0), \
            storm.leftovers(scratch, program)
    took = time.monotonic() - began

    summary = {key: report[key] for key in ("storm", "rounds_ended_s", "storm_ended_s", "gateway_nofile",
                                            "listen_overflows")}
    summary["took_s"] = round(took, 1)
    rounds = [report["before_storm"], *report["rounds"]]
    failures = _failures(rounds)
    assert failures == [], "\n".join([*failures, json.dumps(summary), report["gateway_log_tail"]])

    assert report["gateway_nofile"] == list(storm.NOFILE)
    assert len(report["rounds"]) >= ROUNDS_AT_LEAST, summary
    # The storm ran, and the gateway's queue overflowed: the owner's own
    # connection attempts met a full queue.
    completed = [one.get("completed", 0) for one in report["storm"]]
    assert len(completed) == PROCESSES and all(completed), summary
    assert report["listen_overflows"] > 0, summary
    assert report["gateway_alive"] and report["health_after"] == 200, report["gateway_log_tail"]
    assert report["run_records"] == sum(entry["simulated"] for entry in rounds), summary
