"""A scratch workspace for trying the package by hand; the README's snippets use it.

    import sys; sys.path.insert(0, "examples")      # at the repo root
    from sandbox import Sandbox
    box = Sandbox()                                 # before the first import of torvel_platform
    ...
    box.close()

It is made of the demo's own pieces. Everything lives in a new temporary folder:
the home folder, the workspace with its products folder, the run and log folders,
all set in the environment before the package is first imported (the home folder
is fixed at that import), and a free loopback port for the gateway, so that a
home folder or gateway of your own is never touched. The "hatchback" example
product is built there, and the example solver service (examples/solver_service)
runs as a child process, registered as the endpoint solver "example-aero".

`close()` stops the gateway on the sandbox's port, when one runs there, and the
service; it also runs when the interpreter exits. The folder stays for you to
look at.

The stop finds the gateway's process with `lsof`: without it on PATH the
sandbox refuses to start (RuntimeError saying how to install it), before it
makes its folder or starts anything.
"""

from __future__ import annotations

import atexit
import sys
import tempfile
from pathlib import Path

import demo


class Sandbox:
    """A scratch home and workspace with the example product and solver service."""

    solver = demo.SOLVER

    def __init__(self) -> None:
        if "torvel_platform.core.paths" in sys.modules:
            # The home folder and the gateway settings are already fixed: the
            # example solver would land in that home's registry.
            raise RuntimeError("Create the Sandbox before the first import of torvel_platform "
                               "(in a fresh interpreter): its home folder is fixed at that import.")
        missing = demo.missing_prerequisite()
        if missing:
            raise RuntimeError(missing)
        self.folder = Path(tempfile.mkdtemp(prefix="torvel-sandbox-")).resolve()
        demo._prepare_environment(self.folder)
        self.product = demo.make_product(self.folder / "workspace" / "products")
        self._service, self.endpoint = demo.start_service(self.folder)
        atexit.register(self.close)
        try:
            demo.register_endpoint(self.endpoint)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        """Stop the gateway on the sandbox's port and the example service (once)."""
        service, self._service = self._service, None
        if service is None:
            return
        try:
            from torvel_platform.core.gateway_control import stop_gateway

            answer = stop_gateway()
            if answer.get("status") not in ("stopped", "not_running"):
                print(f"sandbox: the gateway was not stopped: {answer}", file=sys.stderr)
        finally:
            demo.stop_service(service)

    def __repr__(self) -> str:
        return f"Sandbox({str(self.folder)!r})"
