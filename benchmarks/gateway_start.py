"""Gateway start on demand, from nothing until the gateway answers.

Times `ensure_gateway` on a free loopback port with no gateway running (the
probe, the start of the gateway process and the wait until it answers), then
stops it with `stop_gateway` (not timed); best of 5. The floor is a bare
streamable-HTTP MCP server process of the same SDK with one no-op tool,
started with the same interpreter and polled until its first answer. Prints
both, and the ratio (target: at most 1.5x).
"""

from __future__ import annotations

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

SCRATCH = Path(tempfile.mkdtemp(prefix="torvel-bench-"))
os.environ["TORVEL_HOME"] = str(SCRATCH / "home")
os.environ.pop("TORVEL_GATEWAY_HOST", None)

import httpx  # noqa: E402  (loaded up front for both sides)

from torvel_platform.core import gateway_config as gwconf  # noqa: E402
from torvel_platform.core import gateway_control as gc  # noqa: E402

from support.ports import free_port  # noqa: E402

RUNS = 5

FLOOR_SERVER = """
import sys
port = int(sys.argv[1])
try:
    from mcp.server.mcpserver import MCPServer
except ImportError:  # SDK 1
    from mcp.server.fastmcp import FastMCP

    server = FastMCP("floor", host="127.0.0.1", port=port, streamable_http_path="/mcp/")

    @server.tool()
    def noop() -> str:
        return "ok"

    server.run("streamable-http")
else:
    server = MCPServer("floor")

    @server.tool()
    def noop() -> str:
        return "ok"

    server.run("streamable-http", host="127.0.0.1", port=port, streamable_http_path="/mcp/")
"""


def floor_once(script: Path) -> float:
    port = free_port()
    url = f"http://127.0.0.1:{port}/mcp/"
    started = time.perf_counter()
    proc = subprocess.Popen([sys.executable, str(script), str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with httpx.Client(timeout=3.0, trust_env=False) as client:
            while True:
                try:
                    client.get(url)
                    return time.perf_counter() - started
                except httpx.TransportError:
                    if proc.poll() is not None:
                        raise SystemExit("the floor server exited before it answered")
                    time.sleep(0.005)
    finally:
        proc.terminate()
        proc.wait(timeout=15)


def ensure_once() -> float:
    os.environ["TORVEL_GATEWAY_PORT"] = str(free_port())
    gwconf.gateway_config.cache_clear()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        started = time.perf_counter()
        answer = gc.ensure_gateway()
        elapsed = time.perf_counter() - started
    if answer.get("status") != "started":
        raise SystemExit(f"the gateway did not start: {answer}\n{out.getvalue()}")
    stopped = gc.stop_gateway()
    if stopped.get("status") != "stopped":
        raise SystemExit(f"the gateway did not stop: {stopped}")
    return elapsed


def main() -> None:
    script = SCRATCH / "floor_server.py"
    script.write_text(FLOOR_SERVER)
    try:
        floor = min(floor_once(script) for _ in range(RUNS))
        ours = min(ensure_once() for _ in range(RUNS))
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    print(f"ensure_gateway from nothing until it answers: {ours * 1000:8.1f} ms (best of {RUNS})")
    print(f"floor: bare MCP server process to first answer: {floor * 1000:8.1f} ms (best of {RUNS})")
    print(f"ratio: {ours / floor:.2f}x (target <= 1.5x)")


if __name__ == "__main__":
    main()
