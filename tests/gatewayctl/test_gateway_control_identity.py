"""Who owns the gateway on the port, and does it run this installed version?"""

import importlib.metadata
import json
import os
import platform
import socket
import time

import pytest

from support.ports import free_port

HINT = "Stop it as that user, or set TORVEL_GATEWAY_PORT to a free port."


@pytest.fixture
def served(http_server, gateway_at):
    gateway_at(http_server.port)
    return http_server


def uid_message(port, who, theirs, mine):
    return f"the gateway on port {port} is owned by {who} (uid {theirs}), not you (uid {mine}). {HINT}"


def home_message(port, who, theirs, mine):
    return f"the gateway on port {port} is owned by {who} (home {theirs}), not you (home {mine}). {HINT}"


# ---------------------------------------------------------------- from the socket tables


def test_own_listening_socket_is_ours_whatever_the_gateway_says(gw, served):
    # The real tables: the loopback server runs in this process.
    served.route("/health", body={"status": "healthy",
                                  "owner": {"uid": os.getuid() + 1, "user": "liar", "home": "/elsewhere"}})
    assert gw._gateway_owner_conflict(served.port) is None


P, Q, ME = "port", "other port", "my uid"
# No socket on the probed address (127.0.0.1) or the IPv4 wildcard.
UNSHOWN = "unshown"


def unshown_message(port):
    return (f"the gateway on port {port} cannot be shown to be yours (no listening socket of your account). "
            "Stop it, or set TORVEL_GATEWAY_PORT to a free port.")


@pytest.mark.parametrize(
    "rows, who_uid",
    [
        # bound to the probed address itself
        ([("127.0.0.1", P, ME)], None),
        ([("127.0.0.1", P, 65534)], 65534),
        ([("::ffff:127.0.0.1", P, 65534)], 65534),
        # a wildcard bind of the probe's family takes the probe too
        ([("0.0.0.0", P, ME)], None),
        # the kernel hands the connection to the specific bind, not the wildcard
        ([("0.0.0.0", P, ME), ("127.0.0.1", P, 65534)], 65534),
        ([("0.0.0.0", P, 65534), ("127.0.0.1", P, ME)], None),
        ([("0.0.0.0", P, 65534), ("::", P, ME)], 65534),
        ([("::", P, 65534), ("0.0.0.0", P, ME)], None),
        # the port on other addresses, or on the IPv6 wildcard, is not where
        # an IPv4 probe is taken: never the gateway's socket
        ([("::", P, 65534)], UNSHOWN),
        ([("::", P, ME)], UNSHOWN),
        ([("::1", P, ME), ("127.0.0.2", P, ME)], UNSHOWN),
        ([("::1", P, 65534), ("127.0.0.2", P, 65534), ("127.0.0.1", P, ME)], None),
        ([("127.0.0.1", P, 65534), ("::1", P, ME), ("127.0.0.2", P, ME)], 65534),
        # rows that do not count: other port, not listening
        ([("127.0.0.1", P, ME), ("127.0.0.1", Q, 65534)], None),
        ([("127.0.0.1", P, ME, "01"), ("127.0.0.1", P, 65534)], 65534),
    ],
)
def test_socket_tables_decide(gw, served, tables, rows, who_uid):
    me = os.getuid()
    fill = {P: served.port, Q: served.port + 1, ME: me}
    tables([tuple(fill.get(v, v) for v in row) for row in rows])
    served.route("/health", body={"status": "healthy", "owner": {"uid": me, "home": str(gw.TORVEL_HOME)}})
    answer = gw._gateway_owner_conflict(served.port)
    if who_uid is None:
        assert answer is None
    elif who_uid == UNSHOWN:
        assert answer == unshown_message(served.port)
    else:
        assert answer == uid_message(served.port, "nobody", who_uid, me)


def test_unknown_account_is_named_by_its_uid(gw, served, tables):
    tables([("127.0.0.1", served.port, 424242)])
    assert gw._gateway_owner_conflict(served.port) == uid_message(served.port, "uid 424242", 424242, os.getuid())


def test_no_listening_socket_of_this_account_is_refused(gw, served, tables):
    tables([("127.0.0.1", served.port + 1, os.getuid()), ("127.0.0.1", served.port, os.getuid(), "01")])
    served.route("/health", body={"owner": {"uid": os.getuid()}})
    assert gw._gateway_owner_conflict(served.port) == unshown_message(served.port)


def test_one_readable_table_is_enough(gw, served, tables):
    tables([("127.0.0.1", served.port, 65534)], v6_table=False)
    assert "nobody (uid 65534)" in gw._gateway_owner_conflict(served.port)


@pytest.mark.parametrize("bind, row_addr", [("::1", "::1"), ("::1", "::"), ("127.0.0.2", "127.0.0.2")])
def test_tables_are_read_for_the_probed_address(gw, gateway_at, tables, bind, row_addr):
    port = free_port()
    gateway_at(port, bind)
    tables([("127.0.0.1", port, os.getuid()), (row_addr, port, 65534)])
    assert gw._gateway_owner_conflict(port) == uid_message(port, "nobody", 65534, os.getuid())


@pytest.mark.parametrize("resolved, who_uid", [("127.0.0.2", 65534), ("127.0.0.1", None)])
def test_a_host_name_is_judged_by_the_address_it_resolves_to(gw, gateway_at, tables, monkeypatch, http_server,
                                                              own_health, resolved, who_uid):
    real = socket.getaddrinfo

    def resolve(host, *args, **kwargs):
        if host == "gateway.test":
            return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", (resolved, args[0] if args else 0))]
        return real(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", resolve)
    # The gateway's answer on the port, reached through the name too.
    port = http_server.port
    http_server.route("/health", body=own_health)
    gateway_at(port, "gateway.test")
    tables([("127.0.0.1", port, os.getuid()), ("127.0.0.2", port, 65534)])
    answer = gw._gateway_owner_conflict(port)
    assert answer == (None if who_uid is None else uid_message(port, "nobody", who_uid, os.getuid()))


def test_another_accounts_real_listener_is_refused(gw, gateway_at, listeners):
    port = gateway_at(free_port())
    listeners.start(port, unprivileged=True)
    assert gw._gateway_owner_conflict(port) == uid_message(port, "nobody", 65534, os.getuid())


# ---------------------------------------------------------------- from the gateway's own word


@pytest.mark.parametrize(
    "owner, my_uid, expected",
    [
        # same numeric id: the homes are not compared
        ({"uid": 1000, "home": "/home/other/.torvel", "user": "x"}, 1000, None),
        ({"uid": "1000"}, 1000, None),
        ({"uid": 1001, "user": "svc"}, 1000, ("uid", "svc", "1001", "1000")),
        ({"uid": 1001}, 1000, ("uid", "uid 1001", "1001", "1000")),
        ({"uid": 1001, "user": ""}, 1000, ("uid", "uid 1001", "1001", "1000")),
        # no id on one side: the homes decide
        ({"home": "/srv/other"}, 1000, ("home", "another account", "/srv/other")),
        ({"uid": None, "home": "/srv/other", "user": "svc"}, 1000, ("home", "svc", "/srv/other")),
        ({"uid": 1001, "home": "/srv/other"}, None, ("home", "another account", "/srv/other")),
        ({"uid": 1001, "home": ""}, None, None),
        ({"uid": 1001}, None, None),
        ({"home": "{mine}"}, None, None),
        ({"home": "{mine}/"}, None, ("home", "another account", "{mine}/")),  # plain text compare
    ],
)
def test_owner_record_decides_where_no_table_can_be_read(gw, served, no_tables, monkeypatch, owner, my_uid, expected):
    mine = str(gw.TORVEL_HOME)
    owner = {k: v.format(mine=mine) if isinstance(v, str) else v for k, v in owner.items()}
    served.route("/health", body={"status": "healthy", "owner": owner})
    if my_uid is None:
        monkeypatch.delattr(os, "getuid")
    else:
        monkeypatch.setattr(os, "getuid", lambda: my_uid)
    answer = gw._gateway_owner_conflict(served.port)
    if expected is None:
        assert answer is None
    elif expected[0] == "uid":
        assert answer == uid_message(served.port, *expected[1:])
    else:
        assert answer == home_message(served.port, expected[1], expected[2].format(mine=mine), mine)


def test_windows_has_no_table_and_no_uid(gw, served, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    monkeypatch.delattr(os, "getuid")
    served.route("/health", body={"status": "healthy",
                                  "owner": {"uid": None, "user": "bob", "home": "C:\\Users\\bob\\.torvel"}})
    assert gw._gateway_owner_conflict(served.port) == home_message(
        served.port, "bob", "C:\\Users\\bob\\.torvel", str(gw.TORVEL_HOME))


NOT_THE_GATEWAY = [
    # what a plain HTTP server answers
    {"status": 404, "body": "not found"},
    {"status": 200, "body": ""},
    {"status": 200, "body": "<html>hello</html>"},
    {"status": 200, "body": [1, 2]},
    {"status": 200, "body": {}},
    {"status": 200, "body": {"status": "ok"}},
    # the gateway's words, but not as it writes them
    {"status": 503, "body": {"status": "healthy", "owner": {"uid": "{me}"}}},
    {"status": 200, "body": {"owner": {"uid": "{me}"}}},
    {"status": 200, "body": {"status": "", "owner": {"uid": "{me}"}}},
    {"status": 200, "body": {"status": 1, "owner": {"uid": "{me}"}}},
    {"status": 200, "body": {"status": "healthy"}},
    {"status": 200, "body": {"status": "healthy", "owner": None}},
    {"status": 200, "body": {"status": "healthy", "owner": {}}},
    {"status": 200, "body": {"status": "healthy", "owner": [1]}},
    {"status": 200, "body": {"status": "healthy", "owner": "svc"}},
    {"status": 200, "body": {"status": "healthy", "owner": {"user": "svc"}}},
    {"status": 200, "body": {"status": "healthy", "owner": {"uid": "abc"}}},
    {"status": 200, "body": {"status": "healthy", "owner": {"uid": True}}},
    {"status": 200, "body": {"status": "healthy", "owner": {"uid": 1000.0}}},
    {"status": 200, "body": {"status": "healthy", "owner": {"uid": "{me}", "user": 7}}},
    {"status": 200, "body": {"status": "healthy", "owner": {"uid": "{me}", "home": ["/h"]}}},
]


def fill_me(value, me):
    if isinstance(value, dict):
        return {k: fill_me(v, me) for k, v in value.items()}
    return me if value == "{me}" else value


@pytest.mark.parametrize("response", NOT_THE_GATEWAY)
def test_an_answer_that_is_not_the_gateways_is_refused(gw, served, no_tables, other_program_message, response):
    served.route("/health", **fill_me(response, os.getuid()))
    assert gw._gateway_owner_conflict(served.port) == other_program_message(served.port)


@pytest.mark.parametrize("response", NOT_THE_GATEWAY[:3])
def test_this_accounts_socket_does_not_make_an_answer_the_gateways(gw, served, other_program_message, response):
    # The real tables: the listening socket is this account's (the server
    # runs in this process); only the answer tells that it is no gateway.
    served.route("/health", **response)
    assert gw._gateway_owner_conflict(served.port) == other_program_message(served.port)


@pytest.mark.parametrize("owner", [{"uid": "{me}"}, {"uid": "{me}", "user": None, "home": None},
                                   {"uid": None, "home": "{home}"}, {"home": "{home}", "user": ""}])
def test_the_gateways_own_answer_is_taken(gw, served, no_tables, owner):
    # The fields of the owner record may be absent or null; the uid may be
    # text that spells it.
    me, home = os.getuid(), str(gw.TORVEL_HOME)
    owner = {k: (str(me) if v == "{me}" else home if v == "{home}" else v) for k, v in owner.items()}
    served.route("/health", body={"status": "healthy", "owner": owner})
    assert gw._gateway_owner_conflict(served.port) is None


def test_unreachable_gateway_counts_as_ours(gw, gateway_at, no_tables):
    # Nothing holds the port (any more): no other program to refuse.
    port = gateway_at(free_port())
    assert gw._gateway_owner_conflict(port) is None


def test_an_oversized_health_answer_is_no_gateway(gw, served, other_program_message):
    body = {"status": "healthy", "owner": {"uid": os.getuid()}, "padding": "x" * (256 * 1024)}
    served.route("/health", body=body)
    assert gw._gateway_owner_conflict(served.port) == other_program_message(served.port)


HEADERS_NEVER_END = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
BODY_NEVER_ENDS = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"
# No length: the body ends when the connection does. What has come when the
# time-out cuts the connection reads as a gateway's answer of an old version,
# but the answer never ended.
BODY_ENDS_WITH_CONNECTION = (
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
    + json.dumps({"status": "healthy", "version": "0.0.1-old", "owner": {"uid": os.getuid()}}).encode())


@pytest.mark.slow
@pytest.mark.parametrize("head", [BODY_NEVER_ENDS, HEADERS_NEVER_END, BODY_ENDS_WITH_CONNECTION],
                         ids=["body", "headers", "body ends with the connection"])
def test_a_health_answer_that_never_ends_is_refused_as_silent(gw, gateway_at, trickler, silent_message, capsys,
                                                              head):
    # A byte now and then: each read is within the HTTP time-out, the answer
    # as a whole is not. Neither the owner check nor the version check waits
    # for it, and the refusal does not claim to know who holds the port.
    port = gateway_at(trickler(head))
    started = time.monotonic()
    assert gw._gateway_owner_conflict(port) == silent_message(port)
    assert time.monotonic() - started < 5
    started = time.monotonic()
    assert gw._warn_if_stale_gateway(port) is None
    assert time.monotonic() - started < 5
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("port", ["8100", None, [8100]])
def test_port_must_be_a_number(gw, port):
    with pytest.raises(TypeError, match="port"):
        gw._gateway_owner_conflict(port)


# ---------------------------------------------------------------- the stale-version warning


def installed():
    return importlib.metadata.version("torvel")


def warning_lines(running):
    return [
        f"\u26a0 MCP Gateway is running {running}, this CLI is {installed()} \u2014 restart it with "
        "`torvel gateway restart` to serve this CLI's code.",
        "   If it persists after a restart, two torvel installs differ (the gateway was started from a "
        "different one); run the same torvel you mean to use.",
    ]


@pytest.mark.parametrize("status", [200, 503])
def test_other_version_warns_once_per_process(gw, served, capsys, status):
    served.route("/health", status=status, body={"version": "0.0.1-old"})
    assert gw._warn_if_stale_gateway(served.port) is None
    assert capsys.readouterr().out.splitlines() == warning_lines("0.0.1-old")
    assert gw._GATEWAY_VERSION_CHECKED is True
    gw._warn_if_stale_gateway(served.port)
    assert capsys.readouterr().out == ""
    assert len(served.requests) == 1


@pytest.mark.parametrize("body", [{"version": None}, {"version": ""}, {}, None, "not json", [1],
                                  {"version": "{installed}"}])
def test_nothing_to_warn_about(gw, served, capsys, body):
    if isinstance(body, dict) and body.get("version") == "{installed}":
        body = {"version": installed()}
    served.route("/health", body="null" if body is None else body)
    gw._warn_if_stale_gateway(served.port)
    assert capsys.readouterr().out == ""
    assert gw._GATEWAY_VERSION_CHECKED is True


def test_a_failed_check_is_not_repeated(gw, gateway_at, http_server, capsys):
    port = gateway_at(free_port())
    gw._warn_if_stale_gateway(port)  # nothing answers
    http_server.route("/health", body={"version": "0.0.1-old"})
    gw._warn_if_stale_gateway(http_server.port)
    assert capsys.readouterr().out == ""
    assert http_server.requests == []


def test_without_installed_metadata_nothing_is_printed(gw, served, capsys, monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    served.route("/health", body={"version": "9.9"})
    gw._warn_if_stale_gateway(served.port)
    assert capsys.readouterr().out == ""

