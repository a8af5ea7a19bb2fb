"""send_parts: a request given as parts, sent whole on a real socket or a socket-like object."""

from __future__ import annotations

import array
import errno
import gc
import json
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

import vorn
from vorn import _send


class Interrupted(Exception):
    pass


class Recording:
    """A socket-like object that notes what each sendmsg() call is given."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.calls: list[list] = []

    def sendmsg(self, buffers):
        buffers = list(buffers)
        self.calls.append(buffers)
        return self.sock.sendmsg(buffers)


class Forward:
    """A socket-like object that passes sendmsg() on and keeps nothing."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def sendmsg(self, buffers):
        return self.sock.sendmsg(buffers)


class Drain(threading.Thread):
    """Reads the other end to its close, `chunk` bytes per recv(); `then`
    runs once, after the first recv()."""

    def __init__(self, sock: socket.socket, chunk: int, stop_after: int | None = None,
                 then=None, pause: float = 0.0) -> None:
        super().__init__(daemon=True)
        self.sock, self.chunk, self.stop_after, self.then, self.pause = sock, chunk, stop_after, then, pause
        self.received = bytearray()
        self.stop = threading.Event()

    def run(self) -> None:
        with self.sock:
            while not self.stop.is_set() and (self.stop_after is None or len(self.received) < self.stop_after):
                try:
                    data = self.sock.recv(self.chunk)
                except OSError:
                    return
                if not data:
                    return
                self.received += data
                if self.then:
                    self.then, then = None, self.then
                    then()
                if self.pause:
                    time.sleep(self.pause)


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


# The native loop on the socket itself, and the Python one through a
# socket-like object's own sendmsg().
@pytest.fixture(params=["socket", "sendmsg-object"])
def via(request):
    return request.param


def send_all(pair, parts, chunk, via="sendmsg-object"):
    left, right = pair
    drain = Drain(right, chunk)
    drain.start()
    target = Recording(left) if via == "sendmsg-object" else left
    vorn.send_parts(target, parts)
    left.shutdown(socket.SHUT_WR)
    drain.join(timeout=60)
    assert not drain.is_alive()
    return bytes(drain.received), getattr(target, "calls", [])


def joined(parts) -> bytes:
    return b"".join(bytes(memoryview(p).cast("B")) for p in parts)


def check_no_copies(parts, calls):
    # every buffer handed on is a view of one of the parts' own memory
    owners = {id(p) for p in parts} | {id(p.obj) for p in parts if type(p) is memoryview}
    for call in calls:
        assert len(call) <= _send._IOV_MAX
        for buffer in call:
            assert type(buffer) is memoryview and id(buffer.obj) in owners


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
        # a part that ends exactly where a batch of IOV_MAX does
        pytest.param([b"%d" % (i % 10) for i in range(1024)] + [b"tail"], 100, id="batch-boundary"),
        # any bytes-like object, sized in bytes, not items
        pytest.param([bytearray(b"ab" * 30_000), memoryview(b"0123456789")[2:],
                      array.array("i", range(20_000))], 333, id="bytes-like"),
    ],
)
def test_every_byte_arrives_in_order(pair, via, parts, chunk):
    received, calls = send_all(pair, parts, chunk, via)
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


@pytest.mark.parametrize(
    "make",
    [pytest.param(tuple, id="tuple"), pytest.param(lambda p: (x for x in p), id="generator"),
     pytest.param(lambda p: iter(list(p)), id="iterator")],
)
def test_iterables_and_tuples(pair, via, make):
    parts = [b"a" * 10_000, b"b" * 10_000]
    received, _ = send_all(pair, make(parts), 500, via)
    assert received == joined(parts)


# --- Every kind of socket ------------------------------------------------------


def stream_pair(family):
    with socket.create_server(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0), family=family) as server:
        near = socket.create_connection(server.getsockname()[:2])
        far, _ = server.accept()
    return near, far


def datagram_pair(family):
    far = socket.socket(family, socket.SOCK_DGRAM)
    far.bind(("127.0.0.1", 0))
    near = socket.socket(family, socket.SOCK_DGRAM)
    near.connect(far.getsockname())
    return near, far


def has_ipv6() -> bool:
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
    except OSError:
        return False
    return True


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: stream_pair(socket.AF_INET), id="tcp"),
        pytest.param(lambda: stream_pair(socket.AF_INET6), id="tcp6",
                     marks=pytest.mark.skipif(not has_ipv6(), reason="no IPv6 loopback")),
        pytest.param(lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM), id="unix-stream"),
        # message sockets: the parts go out as one message
        pytest.param(lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET), id="unix-seqpacket"),
        pytest.param(lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM), id="unix-datagram"),
        pytest.param(lambda: datagram_pair(socket.AF_INET), id="udp"),
    ],
)
def test_every_family(make):
    near, far = make()
    parts = [b"3\nset\n", bytearray(b"k" * 300), memoryview(b"v" * 1000)]
    with near, far:
        far.settimeout(10)
        vorn.send_parts(near, parts)
        got = far.recv(1 << 16) if near.type != socket.SOCK_STREAM else b""
        while near.type == socket.SOCK_STREAM and len(got) < 1306:
            got += far.recv(1 << 16)
    assert got == joined(parts)


class OwnSendmsg(socket.socket):
    """A socket subclass with a sendmsg() of its own, which must be used."""

    def sendmsg(self, buffers, *args):
        self.seen = getattr(self, "seen", 0) + 1
        return super().sendmsg(buffers, *args)


class KeepsSendmsg(socket.socket):
    __slots__ = ()


class WithDict(socket.socket):
    """Instances have a __dict__, so their sendmsg is looked up on each."""


class Intercepts(socket.socket):
    """No __dict__, but a lookup of its own that answers for sendmsg."""

    __slots__ = ()

    def __getattribute__(self, name):
        if name == "sendmsg":
            return lambda buffers: intercepted.append(b"".join(buffers)) or sum(map(len, buffers))
        return super().__getattribute__(name)


intercepted: list[bytes] = []


class Refuses(socket.socket):
    """Its sendmsg cannot be looked up."""

    @property
    def sendmsg(self):
        raise Interrupted("no sendmsg here")


def test_subclasses_and_patches_are_sent_through_their_own_sendmsg(monkeypatch):
    calls = []

    def recording(self, buffers, *args):
        calls.append(self)
        return socket.socket.sendmsg(self, buffers, *args)

    left, right = socket.socketpair()
    with left, right:
        own = OwnSendmsg(fileno=os.dup(left.fileno()))
        kept = KeepsSendmsg(fileno=os.dup(left.fileno()))
        with own, kept:
            vorn.send_parts(own, [b"a", b"b"])
            assert own.seen == 1
            vorn.send_parts(kept, [b"c"])  # sent natively, and remembered
            # the type changed since: its new sendmsg is used
            monkeypatch.setattr(KeepsSendmsg, "sendmsg", recording)
            vorn.send_parts(kept, [b"d"])
            assert calls == [kept]
        # an instance's own attribute, where there is an instance dict
        with WithDict(fileno=os.dup(left.fileno())) as patched:
            patched.sendmsg = lambda buffers: calls.append(buffers) or sum(map(len, buffers))
            vorn.send_parts(patched, [b"e"])
            assert list(map(bytes, calls[-1])) == [b"e"]
        with Intercepts(fileno=os.dup(left.fileno())) as other:
            vorn.send_parts(other, [b"f", b"g"])
            assert intercepted == [b"fg"]
        with Refuses(fileno=os.dup(left.fileno())) as refusing:
            with pytest.raises(Interrupted, match="no sendmsg here"):
                vorn.send_parts(refusing, [b"h"])
        assert right.recv(100) == b"abcd"


@pytest.mark.parametrize(
    ("break_it", "error"),
    [
        pytest.param(lambda mp: mp.setitem(sys.modules, "vorn._send", None), ImportError, id="not-importable"),
        pytest.param(lambda mp: mp.delattr(_send, "send_generic"), AttributeError, id="no-loop"),
    ],
)
def test_python_loop_missing_raises(monkeypatch, break_it, error):
    break_it(monkeypatch)
    with pytest.raises(error):
        vorn.send_parts(Returns(), [b"x"])


def test_an_ssl_socket_is_never_written_around():
    # its sendmsg refuses; writing to its descriptor would send plain text
    left, right = socket.socketpair()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    with context.wrap_socket(left, server_hostname="localhost", do_handshake_on_connect=False) as wrapped, right:
        with pytest.raises(NotImplementedError):
            vorn.send_parts(wrapped, [b"secret"])
        right.setblocking(False)
        with pytest.raises(BlockingIOError):
            right.recv(100)


# --- Exactly what was given, once -----------------------------------------------


class Returns:
    """A socket-like object whose sendmsg() returns the given results in turn
    (a callable gets the bytes offered), then takes each call whole."""

    def __init__(self, *results) -> None:
        self.results, self.calls, self.taken = list(results), 0, bytearray()

    def sendmsg(self, buffers):
        self.calls += 1
        if self.calls > 100:
            raise AssertionError("sendmsg() called again and again")
        offered = sum(map(len, buffers))
        result = self.results.pop(0) if self.results else offered
        result = result(offered) if callable(result) else result
        if type(result) is int and 0 < result <= offered:
            self.taken += b"".join(buffers)[:result]
        return result


FOUR_BYTE_PARTS = [b"%04d" % i for i in range(1500)]


@pytest.mark.parametrize(
    ("results", "error"),
    [
        pytest.param((lambda n: n + 8,), OSError, id="more-than-offered"),
        pytest.param((10**18,), OSError, id="huge"),
        pytest.param((-1,), OSError, id="negative"),
        pytest.param((-1,) * 200, OSError, id="negative-forever"),
        pytest.param((0,) * 200, OSError, id="nothing-forever"),
        pytest.param((1.5,), TypeError, id="float"),
        pytest.param(("4",), TypeError, id="str"),
        pytest.param((None,), TypeError, id="none"),
        # a result that is right, then one that is not
        pytest.param((100, lambda n: n + 1), OSError, id="wrong-on-a-later-call"),
    ],
)
def test_a_result_out_of_range_is_refused(results, error):
    fake = Returns(*results)
    with pytest.raises(error, match="sendmsg"):
        vorn.send_parts(fake, FOUR_BYTE_PARTS)
    assert fake.calls <= 2


def test_results_in_range_send_each_byte_once():
    # one byte, then a cut inside a part, then the rest of a batch
    fake = Returns(1, 2050, lambda n: n - 1)
    vorn.send_parts(fake, FOUR_BYTE_PARTS)
    assert bytes(fake.taken) == b"".join(FOUR_BYTE_PARTS)


def replace_tail(parts: list) -> None:
    parts[1:] = [b"X" * len(p) for p in parts[1:]] + [b"added"]


def test_changing_the_list_mid_call_changes_nothing_sent_socket():
    # the reader changes the caller's list while the sender waits for room
    parts = [os.urandom(50_000) for _ in range(4)]
    want = joined(parts)
    left, right = make_pair("timeout")
    with left:
        drain = Drain(right, 4096, then=lambda: replace_tail(parts))
        drain.start()
        vorn.send_parts(left, parts)
        left.shutdown(socket.SHUT_WR)
        drain.join(timeout=60)
    assert parts[-1] == b"added" and bytes(drain.received) == want


def test_changing_the_list_mid_call_changes_nothing_sent_sendmsg_object():
    parts = [os.urandom(5_000) for _ in range(4)]
    want = joined(parts)
    fake = Returns(lambda n: replace_tail(parts) or 1000)
    vorn.send_parts(fake, parts)
    assert parts[-1] == b"added" and bytes(fake.taken) == want


def test_a_part_cannot_be_resized_mid_call_socket(alarm):
    # a signal handler tries while the send waits for the reader
    held = bytearray(os.urandom(100_000))
    want = bytes(held)
    refused = []

    def shrink():
        try:
            del held[-10:]
        except BufferError as exc:
            refused.append(exc)

    left, right = make_pair("blocking")
    with left:
        drain = Drain(right, 4096)
        threading.Timer(0.6, drain.start).start()
        alarm(shrink)
        vorn.send_parts(left, [b"head", held, b"tail"])
        left.shutdown(socket.SHUT_WR)
        drain.join(timeout=60)
    assert refused and bytes(drain.received) == b"head" + want + b"tail"
    held += b"!"  # let go of at the end


def test_a_part_cannot_be_resized_mid_call_sendmsg_object():
    held = bytearray(b"x" * 5000)

    def shrink(offered):
        del held[-10:]

    with pytest.raises(BufferError):
        vorn.send_parts(Returns(shrink), [b"head", held])
    assert len(held) == 5000
    held += b"!"  # let go of after the failure too


@pytest.mark.parametrize("via", ["socket", "sendmsg-object"])
def test_buffers_are_let_go_of_on_failure(via):
    held = bytearray(b"abc")
    left, right = socket.socketpair()
    with left, right:
        target = Forward(left) if via == "sendmsg-object" else left
        with pytest.raises(TypeError):
            vorn.send_parts(target, [held, memoryview(held), "text"])
        held += b"d"
        left.close()
        with pytest.raises(OSError):
            vorn.send_parts(target, [held])
        held += b"e"
    assert held == b"abcde"


# --- The timeout bounds the whole call ---------------------------------------------


@pytest.mark.parametrize("cls", [socket.socket, OwnSendmsg], ids=["socket", "own-sendmsg"])
def test_timeout_is_a_deadline_for_the_whole_call(cls):
    # the reader takes 4 KiB every 50 ms: each send makes progress within the
    # timeout, but all of it would take about 6 s
    left, right = make_pair("blocking")
    sender = cls(fileno=left.detach())
    sender.settimeout(1.0)
    drain = Drain(right, 4096, pause=0.05)
    with sender:
        drain.start()
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            vorn.send_parts(sender, [b"h", os.urandom(500_000), b"t"])
        elapsed = time.monotonic() - start
    drain.stop.set()
    drain.join(timeout=60)
    assert len(drain.received) > 8192  # the peer was reading all along
    assert elapsed < 1.5


def test_non_blocking_socket_raises_when_full():
    left, right = make_pair("blocking")
    with left, right:
        left.setblocking(False)
        with pytest.raises(BlockingIOError):
            vorn.send_parts(left, [os.urandom(1 << 20)])


# --- Signals ------------------------------------------------------------------------


@pytest.fixture
def alarm():
    """Runs `handler` once, 0.2 s from now, in the main thread."""
    previous = []

    def arm(handler):
        previous.append(signal.signal(signal.SIGALRM, lambda *_: handler()))
        signal.setitimer(signal.ITIMER_REAL, 0.2)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    if previous:
        signal.signal(signal.SIGALRM, previous[0])


def fill(sock: socket.socket) -> None:
    """Fills the socket's buffers, so that the next send waits at once."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        while True:
            sock.send(b"f" * 4096)
    except BlockingIOError:
        pass
    sock.settimeout(timeout)


# A send waiting for room has sent part of its bytes, or none of them (then
# the system call fails with EINTR), when the signal comes.
@pytest.mark.parametrize("full", [False, True], ids=["part-sent", "none-sent"])
@pytest.mark.parametrize("mode", ["blocking", "timeout"])
def test_a_signal_handlers_exception_ends_the_call(alarm, mode, full):
    left, right = make_pair(mode)
    with left, right:
        if full:
            fill(left)

        def interrupt():
            raise Interrupted

        alarm(interrupt)
        with pytest.raises(Interrupted):
            vorn.send_parts(left, [os.urandom(1 << 20)])  # nobody reads


@pytest.mark.parametrize("mode", ["blocking", "timeout"])
def test_a_signal_that_raises_nothing_lets_the_send_go_on(alarm, mode):
    left, right = make_pair(mode)
    fill(left)
    ran = []
    big = os.urandom(200_000)
    with left:
        drain = Drain(right, 65536)
        threading.Timer(0.6, drain.start).start()
        alarm(lambda: ran.append(True))
        vorn.send_parts(left, [b"head", big])
        left.shutdown(socket.SHUT_WR)
        drain.join(timeout=60)
    assert ran and bytes(drain.received).lstrip(b"f") == b"head" + big


def test_a_socket_closed_by_a_signal_handler_is_not_written_to_again(alarm):
    left, right = make_pair("blocking")
    decoys = []

    def close_and_reuse():
        left.close()
        decoys.extend(socket.socketpair())  # may take the same descriptor

    with right:
        alarm(close_and_reuse)
        with pytest.raises(OSError) as caught:
            vorn.send_parts(left, [os.urandom(1 << 20)])
        assert caught.value.errno == errno.EBADF
        with decoys[0], decoys[1]:
            decoys[1].setblocking(False)
            with pytest.raises(BlockingIOError):
                decoys[1].recv(100)


# --- Binding and bad parts -------------------------------------------------------------


def test_peer_closing_mid_send_raises_the_sockets_error(pair, via):
    left, right = pair
    drain = Drain(right, 1024, stop_after=10_000)
    drain.start()
    target = Recording(left) if via == "sendmsg-object" else left
    with pytest.raises((BrokenPipeError, ConnectionResetError)):
        vorn.send_parts(target, [os.urandom(1 << 16) for _ in range(64)])
    drain.join(timeout=60)
    assert len(drain.received) >= 10_000


@pytest.mark.parametrize("args", [(), ("sock",), ("sock", [], None)], ids=["none", "one", "three"])
def test_takes_two_arguments(args):
    with socket.socket() as sock:
        with pytest.raises(TypeError, match="takes exactly 2 arguments"):
            vorn.send_parts(*(sock if a == "sock" else a for a in args))


@pytest.mark.parametrize(
    ("parts", "error"),
    [
        pytest.param(5, TypeError, id="not-iterable"),
        pytest.param([b"ok", "text"], TypeError, id="a-part-not-a-buffer"),
        pytest.param([b"ok", memoryview(bytes(range(8)))[::2]], BufferError, id="not-contiguous"),
    ],
)
def test_bad_parts_raise_before_anything_is_sent(via, parts, error):
    left, right = socket.socketpair()
    with left, right:
        with pytest.raises(error):
            vorn.send_parts(Recording(left) if via == "sendmsg-object" else left, parts)
        right.setblocking(False)
        with pytest.raises(BlockingIOError):
            right.recv(100)


@pytest.mark.parametrize("timeout", [None, 2.0], ids=["blocking", "timeout"])
def test_closed_socket_raises_its_own_error(timeout):
    left, right = socket.socketpair()
    left.settimeout(timeout)
    right.close()
    left.close()
    with pytest.raises(OSError) as caught:
        vorn.send_parts(left, [b"x"])
    assert caught.value.errno == errno.EBADF


# --- No reference or block kept; memory errors --------------------------------------

RUNS = 1000
BLOCK_SLACK = 8  # a constant, far below one block per call


@pytest.fixture(scope="module")
def sockets():
    """A datagram pair nobody reads (sends never wait: past the reader's
    buffer, datagrams are dropped), a stream pair kept full, and the rest."""
    near, far = datagram_pair(socket.AF_INET)
    full, peer = socket.socketpair()
    fill(full)
    full.setblocking(False)
    closed = socket.socket()
    closed.close()
    subclass = WithDict(fileno=os.dup(near.fileno()))
    yield {"udp": near, "full": full, "closed": closed, "subclass": subclass, "fake": Forward(near)}
    for sock in (far, near, full, peer, subclass):
        sock.close()


HELD = bytearray(b"b" * 300)
PARTS = {
    "few-bytes": [b"3\nset\n", b"v" * 1000, b"\n\n"],
    "many-kinds": [b"a", HELD, memoryview(b"m" * 200), array.array("i", range(50))] * 5,
    "tuple": (b"t" * 10, HELD),
    "empty": [],
    "bad-last": [b"a", HELD, memoryview(b"m" * 20), "text"],
}

# (id, socket, parts, iterate, exception)
CASES = [
    ("bytes", "udp", "few-bytes", False, None),
    ("past-the-inline-parts", "udp", "many-kinds", False, None),
    ("tuple", "udp", "tuple", False, None),
    ("generator", "udp", "few-bytes", True, None),
    ("nothing", "udp", "empty", False, None),
    ("subclass-with-dict", "subclass", "few-bytes", False, None),
    ("sendmsg-object", "fake", "many-kinds", False, None),
    ("bad-part", "udp", "bad-last", False, TypeError),
    ("bad-part-sendmsg-object", "fake", "bad-last", False, TypeError),
    ("full", "full", "many-kinds", False, BlockingIOError),
    ("closed", "closed", "few-bytes", False, OSError),
]


def call(target, parts, iterate, expected):
    def run():
        try:
            vorn.send_parts(target, (p for p in parts) if iterate else parts)
        except expected:  # type: ignore[misc]
            pass
    return run


def growth(fn, n: int) -> int:
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(n):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - before


@pytest.mark.parametrize(("sock", "parts", "iterate", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_no_reference_or_block_kept(sockets, sock, parts, iterate, expected):
    target, given = sockets[sock], PARTS[parts]
    if expected is not None:
        with pytest.raises(expected):
            vorn.send_parts(target, given)
    run = call(target, given, iterate, expected or ())
    watched = [target, given, *given]
    for _ in range(50):
        run()
    refs = [sys.getrefcount(o) for o in watched]
    if sys.getallocatedblocks():  # 0 under PYTHONMALLOC=malloc
        extra = []
        for _ in range(3):  # the first clean attempt is enough
            extra.append(growth(run, 2 * RUNS) - growth(run, RUNS))
            if extra[-1] <= BLOCK_SLACK:
                break
        assert extra[-1] <= BLOCK_SLACK, f"blocks kept over {RUNS} calls, per attempt: {extra}"
    else:
        for _ in range(RUNS):
            run()
    assert [sys.getrefcount(o) for o in watched] == refs
    HELD.append(0)  # no buffer is left held
    HELD.pop()


SWEEP = r"""
import json, socket, sys, _testcapi
import vorn

left, right = socket.socketpair()
right.setblocking(False)
parts = [b"head", bytearray(b"b" * 100), memoryview(b"m" * 100)] * 4  # past the inline parts
want = b"".join(bytes(p) for p in parts)
vorn.send_parts(left, parts); assert right.recv(1 << 16) == want  # warm up
outcomes = []
i = streak = 0
while streak < 20:
    _testcapi.set_nomemory(i, i + 1)
    try:
        vorn.send_parts(left, (p for p in parts) if i % 2 else parts)
        outcome = "sent"
    except MemoryError:
        outcome = "MemoryError"
    finally:
        _testcapi.remove_mem_hooks()
    try:
        got = right.recv(1 << 16)
    except BlockingIOError:
        got = b""
    outcomes.append([outcome, got == (want if outcome == "sent" else b"")])
    streak = streak + 1 if outcome == "sent" else 0
    i += 1
print(json.dumps(outcomes))
"""


def test_memory_errors_leave_nothing_sent():
    pytest.importorskip("_testcapi")
    out = subprocess.run([sys.executable, "-c", SWEEP], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    outcomes = json.loads(out.stdout)
    assert ["MemoryError", True] in outcomes  # the sweep reached the module's allocations
    assert all(ok for _, ok in outcomes), outcomes


# --- Sub-interpreters ---------------------------------------------------------------

# An isolated interpreter (its own GIL) loads the module from its file, sends
# on a socket of its own over a copy of the main interpreter's descriptor,
# and is destroyed; the main interpreter's module then still works.
ISOLATED = r"""
import importlib.util, os, socket, sys
import vorn.core.send
left, right = socket.socketpair()
origin = importlib.util.find_spec("vorn.core.send").origin
code = f'''
import importlib.util, socket
spec = importlib.util.spec_from_file_location("vorn.core.send", {origin!r})
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
with socket.socket(fileno={os.dup(left.fileno())}) as sock:
    module.send_parts(sock, [b"from the ", bytearray(b"sub-interpreter")])
'''
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    sub = interpreters.create("isolated")
    failure = interpreters.run_string(sub, code)
    assert failure is None, failure
else:
    import _xxsubinterpreters as interpreters
    sub = interpreters.create(isolated=True)
    interpreters.run_string(sub, code)
interpreters.destroy(sub)
vorn.core.send.send_parts(left, [b", then main"])
print(right.recv(100).decode())
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="an interpreter of its own GIL needs 3.12")
def test_isolated_interpreter():
    out = subprocess.run([sys.executable, "-c", ISOLATED], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "from the sub-interpreter, then main\n"
