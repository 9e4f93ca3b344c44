"""A second process of the gateway's clients, for the tests that need one
apart from the test process (another account, or many at once).

    python gateway_peer.py token [--ready FILE --go FILE]
        prints this process's gateway token (made in its TORVEL_HOME when
        absent); with --ready/--go it first creates FILE --ready and waits for
        FILE --go, so that several peers ask at the same moment.
    python gateway_peer.py call URL TOOL JSON-ARGUMENTS
        calls one tool of the gateway at URL with the host's client and prints
        the reply as JSON; a failure prints its type and message on standard
        error and exits with 1.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

WAIT_S = 30.0


def token(args: argparse.Namespace) -> int:
    from torvel_platform.core.gateway_control import _gateway_token

    if args.ready:
        Path(args.ready).touch()
        deadline = time.monotonic() + WAIT_S
        while not Path(args.go).exists():
            if time.monotonic() > deadline:
                print("no go signal", file=sys.stderr)
                return 2
            time.sleep(0.001)
    print(_gateway_token())
    return 0


def call(args: argparse.Namespace) -> int:
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    try:
        reply = SolverMCPClient(args.url).call_tool(args.tool, json.loads(args.arguments))
    except Exception as exc:
        print(f"{type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    print(json.dumps(reply))
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="gateway_peer.py")
    commands = parser.add_subparsers(dest="command", required=True)
    p_token = commands.add_parser("token")
    p_token.add_argument("--ready")
    p_token.add_argument("--go")
    p_call = commands.add_parser("call")
    p_call.add_argument("url")
    p_call.add_argument("tool")
    p_call.add_argument("arguments")
    args = parser.parse_args(argv)
    return token(args) if args.command == "token" else call(args)


if __name__ == "__main__":
    sys.exit(main())
