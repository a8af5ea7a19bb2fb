"""send_parts: a request given as parts, sent whole on a real socket."""

from __future__ import annotations

import array
import os
import random
import socket
import threading

import pytest

import vorn
from vorn import _send


class Recording:
    """A socket that notes what each sendmsg() call is given."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.calls: list[list] = []

    def sendmsg(self, buffers):
        buffers = list(buffers)
        self.calls.append(buffers)
        return self.sock.sendmsg(buffers)


class Drain(threading.Thread):
    """Reads the other end to its close, `chunk` bytes per recv()."""

    def __init__(self, sock: socket.socket, chunk: int, stop_after: int | None = None) -> None:
        super().__init__(daemon=True)
        self.sock, self.chunk, self.stop_after = sock, chunk, stop_after
        self.received = bytearray()

    def run(self) -> None:
        with self.sock:
            while self.stop_after is None or len(self.received) < self.stop_after:
                data = self.sock.recv(self.chunk)
                if not data:
                    return
                self.received += data


def make_pair(mode: str) -> tuple[socket.socket, socket.socket]:
    left, right = socket.socketpair()
    if mode == "timeout":
        # a socket with a timeout waits for room, then sends what fits: its
        # sends stop part-way, where a blocking one's mostly do not
        left.settimeout(60)
    # small kernel buffers, so that large sends stop part-way
    left.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    right.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return left, right


@pytest.fixture(params=["blocking", "timeout"])
def pair(request):
    left, right = make_pair(request.param)
    yield left, right
    left.close()
    right.close()


def send_all(pair, parts, chunk):
    left, right = pair
    drain = Drain(right, chunk)
    drain.start()
    recording = Recording(left)
    vorn.send_parts(recording, parts)
    left.shutdown(socket.SHUT_WR)
    drain.join(timeout=60)
    assert not drain.is_alive()
    return bytes(drain.received), recording.calls


def joined(parts) -> bytes:
    return b"".join(bytes(memoryview(p).cast("B")) for p in parts)


def check_no_copies(parts, calls):
    # every buffer handed to the kernel is one of the parts, or a view of
    # the rest of one
    ids = {id(p) for p in parts}
    for call in calls:
        assert len(call) <= _send._IOV_MAX
        for buffer in call:
            assert id(buffer) in ids or (type(buffer) is memoryview and id(buffer.obj) in ids)


rng = random.Random(18)


@pytest.mark.parametrize(
    ("parts", "chunk"),
    [
        # a reader that takes a few bytes at a time
        pytest.param([b"3\nset\n1\nk\n7\n", b"x" * 100_000, b"\n\n"], 7, id="few-bytes-at-a-time"),
        # past the kernel's limit of buffers per call, each part larger than
        # the socket's buffers
        pytest.param([os.urandom(rng.randrange(1, 20_000)) for _ in range(1500)], 65536,
                     id="more-than-IOV_MAX"),
        # empty parts anywhere, and only empty parts
        pytest.param([b"", b"ab", b"", b"", b"c" * 50_000, b""], 1000, id="empty-parts"),
        pytest.param([b""] * 3000, 10, id="only-empty"),
        pytest.param([], 10, id="none"),
        # any bytes-like object, sized in bytes, not items
        pytest.param([bytearray(b"ab" * 30_000), memoryview(b"0123456789")[2:],
                      array.array("i", range(20_000))], 333, id="bytes-like"),
    ],
)
def test_every_byte_arrives_in_order(pair, parts, chunk):
    received, calls = send_all(pair, parts, chunk)
    assert received == joined(parts)
    check_no_copies(parts, calls)


def test_resumes_inside_a_part():
    # a 1 MiB part cannot go in one call with 4 KiB buffers on a socket with
    # a timeout: later calls start with a view of its rest, never a copy
    big = os.urandom(1 << 20)
    parts = [b"head", big, b"tail"]
    pair = make_pair("timeout")
    with pair[0], pair[1]:
        received, calls = send_all(pair, parts, 4096)
    assert received == joined(parts)
    assert len(calls) > 2
    resumed = [call[0] for call in calls[1:]]
    assert all(type(b) is memoryview and b.obj is big for b in resumed[:-1])
    check_no_copies(parts, calls)


def test_iterables_and_tuples(pair):
    parts = (b"a" * 10_000, b"b" * 10_000)
    received, _ = send_all(pair, (p for p in parts), 500)
    assert received == joined(parts)


def test_peer_closing_mid_send_raises_the_sockets_error(pair):
    left, right = pair
    drain = Drain(right, 1024, stop_after=10_000)
    drain.start()
    with pytest.raises((BrokenPipeError, ConnectionResetError)):
        vorn.send_parts(left, [os.urandom(1 << 16) for _ in range(64)])
    drain.join(timeout=60)
    assert len(drain.received) >= 10_000


def test_closed_socket_and_bad_parts_raise_their_own_errors(pair):
    left, _ = pair
    with pytest.raises(TypeError):
        vorn.send_parts(left, [b"ok", "text"])
    left.close()
    with pytest.raises(OSError):
        vorn.send_parts(left, [b"x"])
