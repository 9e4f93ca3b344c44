"""The contract read of a solver service on this machine that another
account serves sends it nothing, not even a request line: the record stays
without the contract, as after a failed fetch, and the debug log says why."""

from __future__ import annotations

import torvel_platform.core.solver as solver
from support.listeners import listeners  # noqa: F401
from support.ports import free_port


def test_the_contract_read_asks_another_accounts_service_nothing(listeners, reg, caplog_solver):  # noqa: F811
    port = free_port()
    other = listeners.start(port, unprivileged=True, named=False, plain=True, record=True)
    origin = f"http://127.0.0.1:{port}"
    entry = {"endpoint": origin + "/svc", "name": "Svc", "domains": ["aero"]}
    reg.user({"svc": entry})

    assert solver.get_solver_config("svc") == entry
    assert "svc" not in solver._IN_MEMORY_CACHE
    assert listeners.received(other) == b""
    assert f"The solver service at {origin} is served by another account," in caplog_solver.text
    assert "(uid 65534)" in caplog_solver.text and "nothing was sent to it" in caplog_solver.text
