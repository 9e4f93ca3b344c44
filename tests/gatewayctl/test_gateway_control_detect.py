"""Detection of a gateway on the configured port: the HTTP probes, the
address they ask, and the lookup of the listening process."""

import os
import platform
import shutil
import socket
import time

import pytest

from support.ports import free_port


@pytest.fixture
def served(http_server, gateway_at):
    """The loopback server is the 'gateway': the settings point at its port."""
    gateway_at(http_server.port)
    return http_server


def test_port_comes_from_the_settings(gw, gateway_at):
    gateway_at(45678)
    assert gw._gateway_port() == 45678
    assert type(gw._gateway_port()) is int


def test_nothing_listening_gives_none_without_a_host_tool(gw, gateway_at, fake_bin):
    gateway_at(free_port())
    assert gw._is_gateway_running() is None
    assert fake_bin.calls("lsof") == []


@pytest.mark.parametrize("status", [200, 404, 500])
def test_any_health_answer_counts_and_lsof_names_the_process(gw, served, fake_bin, lsof_lists, status):
    served.route("/health", status=status, body="x")
    lsof_lists(served.port, 4242)
    assert gw._is_gateway_running() == 4242
    assert fake_bin.calls("lsof") == [["-nP", f"-iTCP:{served.port}", "-sTCP:LISTEN", "-Fptn"]]
    assert [r.path for r in served.requests] == ["/health"]


@pytest.mark.parametrize(
    "lsof, expected",
    [
        ({"stdout": "p4242\ntIPv4\nn127.0.0.1:{p}\n"}, 4242),
        # two processes on the address: the first one
        ({"stdout": "p4242\ntIPv4\nn127.0.0.1:{p}\np5151\ntIPv4\nn127.0.0.1:{p}\n"}, 4242),
        # fields it was not asked for are passed over
        ({"stdout": "p4242\nf7\ntIPv4\nn127.0.0.1:{p}\n"}, 4242),
        ({"stdout": "", "exit": 1}, -1),  # no listener it may see
        ({"stdout": "p4242\ntIPv4\nn127.0.0.1:{p}\n", "exit": 1}, -1),  # exit status decides
        ({"stdout": "   \n"}, -1),
        ({"stdout": "p4242\n"}, -1),  # no socket
        ({"stdout": "4242\n"}, -1),  # not field output
        (None, -1),  # not installed
        # no process id: beyond its range, not positive, not plain digits
        ({"stdout": f"p{2 ** 70}\ntIPv4\nn127.0.0.1:{{p}}\n"}, -1),
        ({"stdout": f"p{2 ** 31}\ntIPv4\nn127.0.0.1:{{p}}\n"}, -1),
        ({"stdout": f"p{2 ** 31 - 1}\ntIPv4\nn127.0.0.1:{{p}}\n"}, 2 ** 31 - 1),
        ({"stdout": "p0\ntIPv4\nn127.0.0.1:{p}\n"}, -1),
        ({"stdout": "p-5\ntIPv4\nn127.0.0.1:{p}\n"}, -1),
        ({"stdout": "p+42\ntIPv4\nn127.0.0.1:{p}\n"}, -1),
        ({"stdout": "p4_242\ntIPv4\nn127.0.0.1:{p}\n"}, -1),
        ({"stdout": "p\u0664\u0662\ntIPv4\nn127.0.0.1:{p}\n"}, -1),
    ],
)
def test_lsof_answers(gw, served, fake_bin, monkeypatch, lsof, expected):
    served.route("/health", body={"status": "healthy"})
    if lsof is None:
        fake_bin.remove("lsof")
        monkeypatch.setenv("PATH", str(fake_bin.bin_dir))
    else:
        fake_bin.configure("lsof", **dict(lsof, stdout=lsof["stdout"].format(p=served.port)))
    assert gw._is_gateway_running() == expected


# The listeners lsof lists, (pid, family, address), and the one taken for the
# gateway (-1: none) when the probe connects to 127.0.0.1 (the default bind),
# to ::1 or to 127.0.0.2.
LISTED_ELSEWHERE = [
    ("127.0.0.1", [(11, "IPv6", "[::1]"), (12, "IPv4", "127.0.0.2"), (13, "IPv4", "127.0.0.1")], 13),
    ("127.0.0.1", [(11, "IPv6", "[::1]"), (12, "IPv4", "127.0.0.2")], -1),
    # the wildcard of the probe's family, unless a listener is on the address itself
    ("127.0.0.1", [(11, "IPv4", "*"), (13, "IPv4", "127.0.0.1")], 13),
    ("127.0.0.1", [(12, "IPv4", "127.0.0.2"), (11, "IPv4", "*")], 11),
    ("127.0.0.1", [(11, "IPv6", "*")], -1),
    # an IPv6 socket on the IPv4-mapped address is on that address (lsof
    # prints it as IPv4)
    ("127.0.0.1", [(11, "IPv4", "*"), (12, "IPv6", "127.0.0.1")], 12),
    ("127.0.0.1", [(12, "IPv6", "[::ffff:127.0.0.1]")], 12),
    # the same address on another port is not this port's listener
    ("127.0.0.1", [(11, "IPv4", "127.0.0.1:1{p}"), (12, "IPv4", "127.0.0.1:{p}")], 12),
    ("::1", [(13, "IPv4", "127.0.0.1"), (11, "IPv4", "*"), (12, "IPv6", "[::1]")], 12),
    ("::1", [(11, "IPv4", "*"), (12, "IPv6", "*")], 12),
    ("::1", [(13, "IPv4", "127.0.0.1"), (11, "IPv4", "*")], -1),
    ("127.0.0.2", [(13, "IPv4", "127.0.0.1"), (11, "IPv6", "[::1]"), (12, "IPv4", "127.0.0.2")], 12),
]


@pytest.mark.parametrize("bind, listed, expected", LISTED_ELSEWHERE)
def test_lsof_listener_is_taken_only_on_the_probed_address(gw, gateway_at, listeners, lsof_lists, bind, listed,
                                                           expected):
    port = free_port(bind)
    gateway_at(port, bind)
    listeners.start(port, host=bind, named=False)
    lsof_lists(port, *listed)
    assert gw._is_gateway_running() == expected


def test_real_lsof_passes_over_listeners_of_the_port_elsewhere(gw, gateway_at, listeners):
    # This process holds the port on [::1] and on 127.0.0.2; a child listens
    # on 127.0.0.1, where the probe connects.
    if shutil.which("lsof") is None:
        pytest.skip("lsof is not installed")
    port = free_port()
    elsewhere = []
    try:
        for family, host in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.2")):
            sock = socket.socket(family)
            elsewhere.append(sock)
            sock.bind((host, port))
            sock.listen(1)
        child = listeners.start(port, named=False)
        gateway_at(port)
        assert gw._is_gateway_running() == child.pid
    finally:
        for sock in elsewhere:
            sock.close()


@pytest.mark.slow
def test_lsof_that_hangs_gives_minus_one_after_its_time_out(gw, served, lsof_lists):
    served.route("/health", body={})
    lsof_lists(served.port, 4242, sleep=8)
    started = time.monotonic()
    assert gw._is_gateway_running() == -1
    assert 4.5 < time.monotonic() - started < 7.5


def test_real_lsof_names_the_test_process(gw, served):
    if not any(os.access(os.path.join(d, "lsof"), os.X_OK) for d in os.environ["PATH"].split(os.pathsep)):
        pytest.skip("lsof is not installed")
    served.route("/health", body={})
    assert gw._is_gateway_running() == os.getpid()


@pytest.mark.slow
def test_hanging_health_falls_back_to_the_mcp_route(gw, served, lsof_lists):
    served.route("/health", status=200, body={}, delay=4.5)
    served.route("/mcp/", status=405)
    lsof_lists(served.port, 77)
    started = time.monotonic()
    assert gw._is_gateway_running() == 77
    assert 2.8 < time.monotonic() - started < 4.4
    assert [r.path for r in served.requests] == ["/health", "/mcp/"]


@pytest.mark.slow
def test_silent_listener_gives_none_after_two_time_outs(gw, gateway_at, fake_bin):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        gateway_at(s.getsockname()[1])
        started = time.monotonic()
        assert gw._is_gateway_running() is None
        elapsed = time.monotonic() - started
    assert 5.8 < elapsed < 8.0
    assert fake_bin.calls("lsof") == []


@pytest.mark.slow
def test_an_answer_that_never_ends_is_none_after_two_time_outs(gw, gateway_at, trickler, fake_bin):
    # The status line, then a byte of its headers now and then: each wait
    # for data is short, the answer never comes whole.
    gateway_at(trickler(b"HTTP/1.1 200 OK\r\n"))
    started = time.monotonic()
    assert gw._is_gateway_running() is None
    assert time.monotonic() - started < 8.0
    assert fake_bin.calls("lsof") == []


def test_probes_ask_the_address_straight_without_proxy(gw, served, lsof_lists, monkeypatch):
    # A proxy from the environment would swallow the request.
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:9")
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    served.route("/health", status=302, headers={"Location": "/elsewhere"})
    lsof_lists(served.port, 5)
    assert gw._is_gateway_running() == 5
    assert [r.path for r in served.requests] == ["/health"]  # the redirect is not followed


def test_settings_errors_reach_the_caller(gw, gateway_at):
    gateway_at(8100)
    os.environ["TORVEL_GATEWAY_PORT"] = "not-a-port"
    from torvel_platform.core import gateway_config as gwconf

    gwconf.gateway_config.cache_clear()
    with pytest.raises(ValueError):
        gw._is_gateway_running()


# ---------------------------------------------------------------- the probed address


@pytest.mark.parametrize(
    "bind, serve_on",
    [
        ("127.0.0.1", "127.0.0.1"),
        ("localhost", "127.0.0.1"),
        ("0.0.0.0", "127.0.0.1"),
        ("", "127.0.0.1"),
        ("::1", "::1"),
        ("::", "::1"),
        ("127.0.0.2", "127.0.0.2"),
    ],
)
def test_probe_reaches_the_gateway_where_it_listens(gw, gateway_at, listeners, lsof_lists, bind, serve_on):
    port = free_port(serve_on)
    gateway_at(port, bind)
    lsof_lists(port, (31, "IPv6", f"[{serve_on}]") if ":" in serve_on else (31, "IPv4", serve_on))
    listeners.start(port, host=serve_on, named=False)
    assert gw._is_gateway_running() == 31


def test_gateway_bound_elsewhere_is_not_mistaken_for_loopback(gw, gateway_at, listeners, fake_bin):
    port = free_port("127.0.0.2")
    listeners.start(port, host="127.0.0.2", named=False)
    gateway_at(port, "127.0.0.1")
    assert gw._is_gateway_running() is None


# ---------------------------------------------------------------- Windows


def netstat_line(local, pid, state="LISTENING", proto="TCP"):
    return f"  {proto}    {local:<22} {'0.0.0.0:0':<22} {state:<15} {pid}"


@pytest.mark.parametrize(
    "rows, expected",
    [
        (["0.0.0.0:{p}|4242"], 4242),
        # Only the probe's address (127.0.0.1), else the IPv4 wildcard, is taken.
        (["[::]:{p}|4343"], -1),
        (["[::1]:{p}|11", "127.0.0.2:{p}|12", "127.0.0.1:{p}|13"], 13),
        (["0.0.0.0:{p}|11", "127.0.0.1:{p}|13"], 13),
        (["[::1]:{p}|11", "0.0.0.0:{p}|12"], 12),
        (["127.0.0.1:{p}|ESTABLISHED 99", "0.0.0.0:{p}|4242"], 4242),
        # Exactly this port: a listener on a longer port number is not it.
        (["0.0.0.0:{p}1|1111", "0.0.0.0:{p}|2222"], 2222),
        (["0.0.0.0:{p}1|1111"], -1),
        (["0.0.0.0:{p}|notanumber", "0.0.0.0:{p}|2222"], -1),  # the first match decides
        (["0.0.0.0:{p}|%d" % 2 ** 70, "0.0.0.0:{p}|2222"], -1),
        (["0.0.0.0:{p}|0"], -1),
        (["0.0.0.0:{p}|%d" % (2 ** 32 - 4)], 2 ** 32 - 4),  # a Windows process id is 32 bits unsigned
        ([], -1),
    ],
)
def test_windows_finds_the_listener_with_netstat(gw, served, fake_bin, monkeypatch, rows, expected):
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    served.route("/health", body={})
    lines = ["", "Active Connections", "", "  Proto  Local Address          Foreign Address        State           PID"]
    for row in rows:
        local, rest = row.format(p=served.port).split("|")
        if rest.startswith("ESTABLISHED"):
            lines.append(netstat_line(local, rest.split()[1], state="ESTABLISHED"))
        else:
            lines.append(netstat_line(local, rest))
    fake_bin.configure("netstat", stdout="\r\n".join(lines) + "\r\n")
    assert gw._is_gateway_running() == expected
    assert fake_bin.calls("netstat") == [["-ano"]]
    assert fake_bin.calls("lsof") == []


def test_windows_without_netstat_gives_minus_one(gw, served, fake_bin, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    served.route("/health", body={})
    fake_bin.remove("netstat")
    monkeypatch.setenv("PATH", str(fake_bin.bin_dir))
    assert gw._is_gateway_running() == -1


def test_probe_is_called_through_the_module(gw, gateway_at, monkeypatch):
    # start, ensure and stop find the probe in the module's namespace.
    gateway_at(free_port())
    seen = []
    monkeypatch.setattr(gw, "_is_gateway_running", lambda: seen.append(1) or None)
    assert gw.stop_gateway() == {"status": "not_running"}
    assert seen == [1]
