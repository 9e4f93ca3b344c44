"""The MCP server transport wrapper: SDK binding, transport security, the
allow-list from the environment, time-outs and serving."""

from __future__ import annotations

import logging
import textwrap
from pathlib import Path

import pytest

from support.fresh import run_snippet
from torvel_platform.mcp import _serving

LOOPBACK_LIST = ["127.0.0.1", "127.0.0.1:*", "localhost", "localhost:*", "[::1]", "[::1]:*"]
WARNING = ("Gateway bound to {} with no host allowlist: only loopback names and the bind address are accepted. "
           "Set TORVEL_GATEWAY_ALLOWED_HOSTS (comma-separated) when exposing the gateway beyond this machine.")


@pytest.fixture
def gateway_log(caplog):
    caplog.set_level(logging.DEBUG, logger="torvel.gateway")
    return caplog


def gateway_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "torvel.gateway"]


# ---------------------------------------------------------------- the module


def test_module_binds_the_installed_sdk_2():
    import httpx2
    from mcp.server.mcpserver import Context, MCPServer

    assert _serving.__all__ == ["MCP_SERVING_MAJOR", "Context", "MCPServer", "allowed_hosts_from_env",
                                "request_timeout", "serving_httpx", "serve_http", "transport_security"]
    assert _serving.MCP_SERVING_MAJOR == 2 and type(_serving.MCP_SERVING_MAJOR) is int
    assert _serving.MCPServer is MCPServer and _serving.Context is Context
    assert _serving.serving_httpx is httpx2
    assert _serving.logger is logging.getLogger("torvel.gateway")
    assert not hasattr(_serving, "_FastMCPSettings")


# ---------------------------------------------------------------- transport security


@pytest.mark.parametrize("host, allowed, expected, warned", [
    ("127.0.0.1", None, None, False),
    ("localhost", [], None, False),
    ("::1", None, None, False),
    # Beyond loopback without an allow-list: loopback names and the bind address.
    ("0.0.0.0", None, LOOPBACK_LIST + ["0.0.0.0", "0.0.0.0:*"], True),
    ("0.0.0.0", [], LOOPBACK_LIST + ["0.0.0.0", "0.0.0.0:*"], True),
    ("::", None, LOOPBACK_LIST + ["[::]", "[::]:*"], True),
    ("fe80::1", None, LOOPBACK_LIST + ["[fe80::1]", "[fe80::1]:*"], True),
    ("LOCALHOST", None, LOOPBACK_LIST + ["LOCALHOST", "LOCALHOST:*"], True),
    ("127.0.0.2", None, LOOPBACK_LIST + ["127.0.0.2", "127.0.0.2:*"], True),
    ("[::1]", None, LOOPBACK_LIST, True),
    ("lab-host.example", None, LOOPBACK_LIST + ["lab-host.example", "lab-host.example:*"], True),
    # An allow-list wins on any bind; names with a colon are taken alone.
    ("0.0.0.0", ["lab-host", "10.1.2.3:8100"], ["lab-host", "lab-host:*", "10.1.2.3:8100"], False),
    ("127.0.0.1", ["::1"], ["::1"], False),
    ("0.0.0.0", ["a", "a"], ["a", "a:*", "a", "a:*"], False),
])
def test_transport_security(gateway_log, host, allowed, expected, warned):
    from mcp.server.transport_security import TransportSecuritySettings

    settings = _serving.transport_security(host=host, allowed_hosts=allowed)
    if expected is None:
        assert settings is None
    else:
        assert type(settings) is TransportSecuritySettings
        assert settings.enable_dns_rebinding_protection is True
        assert settings.allowed_hosts == expected
        assert settings.allowed_origins == []
    assert gateway_lines(gateway_log) == ([WARNING.format(host)] if warned else [])
    if warned:
        assert gateway_log.records[-1].levelno == logging.WARNING


def test_transport_security_does_not_change_the_callers_list():
    hosts = ["lab"]
    _serving.transport_security(host="0.0.0.0", allowed_hosts=hosts)
    assert hosts == ["lab"]


@pytest.mark.parametrize("call, param", [
    (lambda: _serving.transport_security(host=1, allowed_hosts=None), "host"),
    (lambda: _serving.transport_security(host="0.0.0.0", allowed_hosts=("a",)), "allowed_hosts"),
    (lambda: _serving.transport_security(host="0.0.0.0", allowed_hosts=["a", 3]), "allowed_hosts"),
    (lambda: _serving.transport_security(host="0.0.0.0", allowed_hosts="a"), "allowed_hosts"),
])
def test_transport_security_type_errors(call, param):
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
        call()


@pytest.mark.parametrize("call", [
    lambda: _serving.transport_security(host="0.0.0.0"),
    lambda: _serving.transport_security("0.0.0.0", None),
    lambda: _serving.transport_security(allowed_hosts=None),
])
def test_transport_security_takes_both_keywords(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- allow-list from the environment


@pytest.mark.parametrize("value, expected", [
    (None, []),
    ("", []),
    (" , ,, ", []),
    ("lab-host", ["lab-host"]),
    (" lab-host , 10.1.2.3:8100 ,Lab-Host,lab-host,\t::1 ", ["lab-host", "10.1.2.3:8100", "Lab-Host", "lab-host", "::1"]),
])
def test_allowed_hosts_from_env(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("TORVEL_GATEWAY_ALLOWED_HOSTS", raising=False)
    else:
        monkeypatch.setenv("TORVEL_GATEWAY_ALLOWED_HOSTS", value)
    first = _serving.allowed_hosts_from_env()
    assert first == expected and type(first) is list
    assert _serving.allowed_hosts_from_env() is not first


# ---------------------------------------------------------------- time-outs


def test_request_timeout_builds_the_serving_clients_timeout():
    import httpx2

    timeout = _serving.request_timeout(connect=3, read=2.5, write=True, pool=0)
    assert type(timeout) is httpx2.Timeout
    assert (timeout.connect, timeout.read, timeout.write, timeout.pool) == (3.0, 2.5, 1.0, 0.0)
    assert all(type(v) is float for v in (timeout.connect, timeout.read, timeout.write, timeout.pool))


@pytest.mark.parametrize("call, message", [
    (lambda: _serving.request_timeout(connect=1, read=1, write=1), None),
    (lambda: _serving.request_timeout(1, 1, 1, 1), None),
    (lambda: _serving.request_timeout(connect="1", read=1, write=1, pool=1),
     "Argument 'connect' has incorrect type (expected float, got str)"),
    (lambda: _serving.request_timeout(connect=1, read=1, write=1, pool=None),
     "Argument 'pool' has incorrect type (expected float, got NoneType)"),
])
def test_request_timeout_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message:
        assert str(info.value) == message


# ---------------------------------------------------------------- serving


class RecordingServer:
    def __init__(self, error: Exception | None = None):
        self.calls = []
        self.error = error

    def run(self, **kwargs):
        self.calls.append(kwargs)
        if self.error:
            raise self.error


def test_serve_http_on_loopback_passes_only_transport_host_and_port(gateway_log):
    server = RecordingServer()
    assert _serving.serve_http(server, host="127.0.0.1", port=8100) is None
    assert server.calls == [{"transport": "streamable-http", "host": "127.0.0.1", "port": 8100}]
    assert gateway_lines(gateway_log) == []


def test_serve_http_beyond_loopback_keeps_the_protection_on(gateway_log):
    server = RecordingServer()
    _serving.serve_http(server=server, host="0.0.0.0", port=9001.9, transport="sse")
    [call] = server.calls
    security = call.pop("transport_security")
    assert call == {"transport": "sse", "host": "0.0.0.0", "port": 9001}
    assert type(call["port"]) is int
    assert security.enable_dns_rebinding_protection is True
    assert security.allowed_hosts == LOOPBACK_LIST + ["0.0.0.0", "0.0.0.0:*"]
    assert gateway_lines(gateway_log) == [WARNING.format("0.0.0.0")]


def test_serve_http_with_an_allow_list(gateway_log, monkeypatch):
    monkeypatch.setenv("TORVEL_GATEWAY_ALLOWED_HOSTS", " lab-host , 10.1.2.3:8100 ")
    server = RecordingServer()
    _serving.serve_http(server, host="0.0.0.0", port=8100, allowed_hosts=_serving.allowed_hosts_from_env())
    assert server.calls[0]["transport_security"].allowed_hosts == ["lab-host", "lab-host:*", "10.1.2.3:8100"]
    assert gateway_lines(gateway_log) == []


def test_serve_http_lets_the_servers_error_through():
    with pytest.raises(OSError, match="address in use"):
        _serving.serve_http(RecordingServer(OSError("address in use")), host="127.0.0.1", port=1)


@pytest.mark.parametrize("kwargs, param", [
    ({"host": None, "port": 1}, "host"),
    ({"host": "127.0.0.1", "port": "8100"}, "port"),
    ({"host": "127.0.0.1", "port": None}, "port"),
    ({"host": "127.0.0.1", "port": 1, "transport": None}, "transport"),
    ({"host": "127.0.0.1", "port": 1, "allowed_hosts": ("a",)}, "allowed_hosts"),
])
def test_serve_http_type_errors(kwargs, param):
    server = RecordingServer()
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
        _serving.serve_http(server, **kwargs)
    assert server.calls == []


def test_serve_http_needs_host_and_port_by_keyword():
    with pytest.raises(TypeError):
        _serving.serve_http(RecordingServer(), "127.0.0.1", 8100)
    with pytest.raises(TypeError):
        _serving.serve_http(RecordingServer(), host="127.0.0.1")


# ---------------------------------------------------------------- other SDKs, in fresh interpreters


def fake_package(root: Path, files: dict[str, str]) -> Path:
    for name, body in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(body))
    return root


SDK1 = {
    "mcp/__init__.py": "",
    "mcp/server/__init__.py": "",
    "mcp/server/fastmcp/__init__.py": """
        from .server import Settings

        class Context:
            pass

        class FastMCP:
            def __init__(self):
                self.settings = Settings()
                self.calls = []

            def run(self, **kwargs):
                self.calls.append(("run", kwargs, self.settings.host, self.settings.port))
    """,
    "mcp/server/fastmcp/server.py": """
        class Settings:
            rebuilds = []
            host = "unset"
            port = 0

            @classmethod
            def model_rebuild(cls, *args, **kwargs):
                cls.rebuilds.append((args, kwargs))
    """,
}


def test_sdk_1(tmp_path):
    root = fake_package(tmp_path / "sdk1", SDK1)
    proc = run_snippet("""
        import logging, httpx
        records = []
        logging.getLogger("torvel.gateway").addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: records.append(r)})())
        from torvel_platform.mcp import _serving
        import mcp.server.fastmcp as fm
        from mcp.server.fastmcp.server import Settings
        assert _serving.MCP_SERVING_MAJOR == 1
        assert _serving.MCPServer is fm.FastMCP and _serving.Context is fm.Context
        assert _serving._FastMCPSettings is Settings and Settings.rebuilds == [((), {})]
        assert _serving.serving_httpx is httpx
        assert type(_serving.request_timeout(connect=1, read=2, write=3, pool=4)) is httpx.Timeout

        server = fm.FastMCP()
        _serving.serve_http(server, host="localhost", port=8100.5, allowed_hosts=["lab"])
        assert server.calls == [("run", {"transport": "streamable-http"}, "localhost", 8100)], server.calls
        assert _serving.transport_security(host="0.0.0.0", allowed_hosts=None) is None
        assert _serving.transport_security(host="0.0.0.0", allowed_hosts=["lab"]) is None

        for host in ("0.0.0.0", "127.0.0.2", "[::1]", "", "LOCALHOST"):
            server = fm.FastMCP()
            try:
                _serving.serve_http(server, host=host, port=8100, allowed_hosts=["lab"])
            except RuntimeError as exc:
                assert "cannot restrict" in str(exc) and host in str(exc), exc
            else:
                raise AssertionError("served " + host)
            assert server.calls == [] and server.settings.host == "unset"
        assert records == []
        print("ok")
    """, env={"PYTHONPATH": str(root)})
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("mcpserver_body, error", [
    # The module is there but lacks the server class: no fall-back.
    ("class Context: pass\n", "ImportError: cannot import name 'MCPServer'"),
    # Something the module needs is missing: no fall-back either.
    ("import missing_dependency_of_the_sdk\n", "ModuleNotFoundError: No module named 'missing_dependency_of_the_sdk'"),
])
def test_sdk_2_module_that_cannot_be_used_is_not_taken_for_sdk_1(tmp_path, mcpserver_body, error):
    root = fake_package(tmp_path / "sdk", {**SDK1, "mcp/server/mcpserver.py": mcpserver_body})
    proc = run_snippet("""
        import traceback
        try:
            import torvel_platform.mcp._serving
        except ImportError as exc:
            print(type(exc).__name__ + ": " + str(exc))
        else:
            print("imported")
    """, env={"PYTHONPATH": str(root)})
    assert proc.stdout.strip().startswith(error)


SDK2 = {
    "mcp/__init__.py": "",
    "mcp/server/__init__.py": "",
    "mcp/server/mcpserver.py": "class Context: pass\nclass MCPServer: pass\n",
}


def test_sdk_2_without_httpx2_serves_httpx(tmp_path):
    root = fake_package(tmp_path / "sdk2", SDK2)
    proc = run_snippet("""
        import sys, httpx
        sys.modules["httpx2"] = None  # not installed
        from torvel_platform.mcp import _serving
        assert _serving.MCP_SERVING_MAJOR == 2
        assert _serving.serving_httpx is httpx
        assert type(_serving.request_timeout(connect=1, read=2, write=3, pool=4)) is httpx.Timeout
        print("ok")
    """, env={"PYTHONPATH": str(root)})
    assert proc.stdout.strip() == "ok"


def test_without_any_sdk_the_module_cannot_be_imported():
    proc = run_snippet("""
        import sys
        sys.modules["mcp"] = None  # not installed
        try:
            import torvel_platform.mcp._serving
        except ModuleNotFoundError as exc:
            print("missing", exc.name)
    """)
    assert proc.stdout.strip().startswith("missing mcp")
