"""MCP server transport for the gateway, with host allow-listing, over MCP server SDK 1 or 2."""

import logging
from types import ModuleType
from typing import Any

from mcp.server.transport_security import TransportSecuritySettings

__all__ = [
    "MCP_SERVING_MAJOR",
    "Context",
    "MCPServer",
    "allowed_hosts_from_env",
    "request_timeout",
    "serving_httpx",
    "serve_http",
    "transport_security",
]

logger: logging.Logger
MCP_SERVING_MAJOR: int
# The SDK's server and request-context classes: those of mcp.server.mcpserver
# under major 2, of mcp.server.fastmcp under major 1.
MCPServer: Any
Context: Any
# httpx2 under major 2 when it is installed, else httpx.
serving_httpx: ModuleType

def allowed_hosts_from_env() -> list[str]: ...
# A Timeout of serving_httpx (httpx2.Timeout or httpx.Timeout).
def request_timeout(*, connect: float, read: float, write: float, pool: float) -> Any: ...
def serve_http(
    server: Any, *, host: str, port: int, transport: str = "streamable-http", allowed_hosts: list[str] | None = None
) -> None: ...
def transport_security(*, host: str, allowed_hosts: list[str] | None) -> TransportSecuritySettings | None: ...
