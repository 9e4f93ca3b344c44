"""Peers that do not take the gateway's answers: a connection whose peer has
taken no byte of a pending answer for 30 s is closed, and a peer that reads
slowly but steadily is served to the end."""

from __future__ import annotations

import re
import select
import socket
import sys
import time

import pytest

pytestmark = [pytest.mark.skipif(not sys.platform.startswith("linux"), reason="TCP_INFO is Linux's"), pytest.mark.alone]

SEND_TIMEOUT_S = 30.0
CHECK_INTERVAL_S = 5.0
MARGIN_S = 5.0
HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
ANSWER = b"HTTP/1.1 200 OK\r\n"
SEND_LINE = re.compile(r"Closed a connection from 127\.0\.0\.1:\d+ that took no byte of its answer within 30 s$")
TCP_ESTABLISHED = 1


def tcp_state(sock: socket.socket) -> int:
    """The kernel's state of the connection (without reading from it)."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


class Pipelining:
    """A connection with a receive buffer of 4 KB that sends ``count``
    requests for /health one after the other, as far as the gateway takes
    them, and reads only when asked to."""

    def __init__(self, port: int, count: int) -> None:
        self.count = count
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setblocking(False)
        self._unsent = memoryview(HEALTH * count)
        self.received = b""

    def send(self, seconds: float = 0.0) -> None:
        """Sends what the gateway takes now, or within ``seconds``."""
        deadline = time.monotonic() + seconds
        while self._unsent:
            try:
                self._unsent = self._unsent[self.sock.send(self._unsent):]
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    return
                time.sleep(0.02)

    def read(self, size: int) -> None:
        """Reads what has come, ``size`` bytes at most."""
        try:
            self.received += self.sock.recv(size)
        except BlockingIOError:
            pass

    def answers(self) -> int:
        return self.received.count(ANSWER)


def send_timeout_lines(gw) -> list[str]:
    return [line for line in gw.log().splitlines() if "took no byte" in line]


@pytest.mark.slow
def test_a_peer_that_takes_no_answer_is_closed(gateway_process):
    gw = gateway_process()
    held = gw.descriptors()
    started = time.monotonic()
    client = Pipelining(gw.port, 20_000)
    try:
        client.send(3.0)
        deadline = started + SEND_TIMEOUT_S + CHECK_INTERVAL_S + MARGIN_S
        while tcp_state(client.sock) == TCP_ESTABLISHED and time.monotonic() < deadline:
            time.sleep(0.1)
        closed_after = time.monotonic() - started
        assert tcp_state(client.sock) != TCP_ESTABLISHED, "still open"
        assert closed_after >= SEND_TIMEOUT_S - 1.0, closed_after
    finally:
        client.sock.close()
    lines = send_timeout_lines(gw)
    assert len(lines) == 1 and SEND_LINE.search(lines[0]), lines
    assert gw.descriptors() <= held


@pytest.mark.slow
def test_a_slow_but_steady_reader_is_served_to_the_end(gateway_process):
    gw = gateway_process()
    # About 5 MB of answers: more than the kernel's send queue (which grows
    # to a few MB) and asyncio's buffer hold together, so that answers wait
    # in the gateway's own buffer all along.
    client = Pipelining(gw.port, 20_000)
    try:
        # 1 KB a second, for longer than the time-out. The kernel wakes the
        # gateway's writer only when half its send queue is free, so the
        # gateway's own buffer does not shrink meanwhile.
        started = time.monotonic()
        while time.monotonic() - started < SEND_TIMEOUT_S + 2 * CHECK_INTERVAL_S:
            time.sleep(0.5)
            client.send()
            client.read(500)
        assert 0 < client.answers() < client.count
        # Then at full speed: every answer comes, whole.
        deadline = time.monotonic() + 30.0
        while (client.answers() < client.count or not client.received.endswith(b"}")) \
                and time.monotonic() < deadline:
            client.send()
            if select.select([client.sock], [], [], 0.5)[0]:
                size = len(client.received)
                client.read(65536)
                assert len(client.received) > size, f"closed after {client.answers()} answers"
    finally:
        client.sock.close()
    assert client.answers() == client.count
    assert send_timeout_lines(gw) == []
