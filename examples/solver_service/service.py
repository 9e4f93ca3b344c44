"""Example solver service: a small HTTP service that follows the solver contract.

    python examples/solver_service/service.py --port 0

Serves its contract at ``GET /solver.yaml`` and runs one case at ``POST /run``.
The run request is JSON with ``domain``, ``product_name``, ``nprocs``,
``case_yaml`` (the flat case as YAML text) and ``geometry`` (file inputs as
key -> {filename, content_b64}); the answer is the result object: ``status``,
the KPIs, ``converged``, ``timesteps_run`` and ``wall_clock_seconds``.

The KPIs come from a small deterministic formula of the case, so the same case
always gives the same figures. It listens on 127.0.0.1 only and prints
"listening on http://127.0.0.1:<port>" once it is ready.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import yaml

CONTRACT_FILE = Path(__file__).with_name("solver.yaml")
MAX_BODY = 64 * 1024 * 1024


class BadRequest(ValueError):
    """A request the service cannot run; answered with 400 and its text."""


def _number(case: dict, key: str, default: float) -> float:
    value = case.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BadRequest(f"case value {key!r} must be a number, not {type(value).__name__}")
    if not math.isfinite(value):
        raise BadRequest(f"case value {key!r} must be finite")
    return float(value)


def solve(case: dict) -> dict:
    """The KPIs of one case."""
    speed = _number(case, "speed_mps", 33.3)
    yaw = _number(case, "yaw_deg", 0.0)
    ride = _number(case, "ride_height_mm", 140.0)
    area = _number(case, "frontal_area", 2.2)
    steps = int(_number(case, "timesteps", 400))
    if speed <= 0 or area <= 0 or steps <= 0:
        raise BadRequest("speed_mps, frontal_area and timesteps must be positive")
    converged = steps >= 200
    cd = 0.255 + 0.00035 * (ride - 120.0) + 0.0005 * yaw * yaw
    if not converged:
        cd += 0.004 * (200 - steps) / 200
    cl = -0.08 + 0.0012 * (ride - 120.0) + 0.002 * abs(yaw)
    cm_pitch = 0.25 * cl - 0.01
    drag = 0.5 * 1.225 * speed * speed * cd * area
    return {
        "cd": round(cd, 5),
        "cl": round(cl, 5),
        "cm_pitch": round(cm_pitch, 5),
        "drag_force_n": round(drag, 2),
        "converged": converged,
        "timesteps_run": steps,
    }


def run_request(body: bytes) -> dict:
    try:
        request = json.loads(body)
    except ValueError as exc:
        raise BadRequest(f"the body is not JSON: {exc}") from None
    if not isinstance(request, dict):
        raise BadRequest("the body must be a JSON object")
    case_yaml = request.get("case_yaml")
    if not isinstance(case_yaml, str):
        raise BadRequest("'case_yaml' must be text")
    if request.get("domain") != "aero":
        raise BadRequest(f"this service runs the domain 'aero', not {request.get('domain')!r}")
    try:
        case = yaml.safe_load(case_yaml) or {}
    except yaml.YAMLError as exc:
        raise BadRequest(f"'case_yaml' is not YAML: {exc}") from None
    if not isinstance(case, dict):
        raise BadRequest("'case_yaml' must hold a mapping")
    geometry = request.get("geometry") or {}
    if not isinstance(geometry, dict):
        raise BadRequest("'geometry' must be a mapping")
    started = time.perf_counter()
    result = {"status": "success", **solve(case)}
    result["wall_clock_seconds"] = round(time.perf_counter() - started, 6)
    return result


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "torvel-example-solver/1.0"
    disable_nagle_algorithm = True  # answer in one round trip, not after a delayed ACK

    def log_message(self, fmt, *args):  # keep the demo's output clean
        pass

    def _send(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _json(self, status: int, payload: dict) -> None:
        self._send(status, json.dumps(payload).encode(), "application/json")

    def do_GET(self):
        if self.path == "/solver.yaml":
            self._send(200, CONTRACT_FILE.read_bytes(), "application/yaml")
        else:
            self._json(404, {"status": "error", "error": f"no such route: {self.path}"})

    def do_POST(self):
        if self.path != "/run":
            self._json(404, {"status": "error", "error": f"no such route: {self.path}"})
            return
        try:
            length = int(self.headers.get("Content-Length") or "")
        except ValueError:
            self._json(400, {"status": "error", "error": "a Content-Length is required"})
            return
        if length < 0 or length > MAX_BODY:
            self._json(400, {"status": "error", "error": "the body is too large"})
            return
        try:
            self._json(200, run_request(self.rfile.read(length)))
        except BadRequest as exc:
            self._json(400, {"status": "error", "error": str(exc)})


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    args = parser.parse_args(argv)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
