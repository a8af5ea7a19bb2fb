"""The reader against the reference reader, step by step, and the faults that
a reader holding Python objects between calls had: each attack below broke
an earlier design."""

import gc
import re
import tracemalloc

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from tests import wire_reference
from tests.conftest import examples
from vorn.core.wire import ProtocolError, RequestReader, split_request
from tests.wire_drive import encode

# --- Regressions -------------------------------------------------------------


def test_limits_from_a_keyword_dict_that_an_index_empties():
    # One limit's __index__ empties every dict that holds the other: the call's
    # and the caller's. The other limit must still be bound, and applied.
    class Blocks:
        def __index__(self):
            return 2

    class Payload:
        def __index__(self):
            for holder in gc.get_referrers(kw["max_blocks"]):
                if type(holder) is dict:
                    holder.clear()
            return 100

    keep = Payload()
    kw = {"max_payload": keep, "max_blocks": Blocks()}
    reader = RequestReader(**kw)
    reader.feed(b"1\na\n1\nb\n1\nc\n\n")
    with pytest.raises(ProtocolError, match=r"block 3 at offset 8 is beyond max_blocks \(2\)"):
        reader.gets()


BROKEN_SECOND_BLOCK = b"3\nset\n5\nabcdeadmin\n\n3\ndel\n1\n*\n\n"


@pytest.mark.parametrize(
    "first, message",
    [
        ("finish", "expected a line feed at offset 13"),
        ("gets", "expected a line feed at offset 13"),
    ],
)
def test_a_fault_is_reported_by_every_later_call(first, message):
    # Whichever call finds the fault, every later one reports it again, with
    # its message and offset, and nothing of the stream comes out.
    reader = RequestReader()
    reader.feed(BROKEN_SECOND_BLOCK)
    calls = {"finish": reader.finish, "gets": reader.gets}
    later = [calls[first], reader.gets, reader.gets_with_offsets, lambda: list(reader), reader.finish,
             lambda: (reader.feed(b"3\ndel\n\n"), reader.gets())]
    for call in later:
        with pytest.raises(ProtocolError, match=re.escape(message)) as caught:
            call()
        assert caught.value.offset == 13


def test_a_finished_request_cannot_be_changed_through_the_collector():
    # finish() leaves a complete request for the next gets(): nothing the
    # collector can show user code may hold its payloads.
    reader = RequestReader()
    reader.feed(b"3\nset\n1\nk\n\n")
    with pytest.raises(ProtocolError, match="request at offset 0 was not read"):
        reader.finish()
    gc.collect()
    for obj in gc.get_objects():
        if type(obj) is list and b"set" in obj and obj is not globals():
            obj[:] = [1.5] * len(obj)
    assert reader.gets_with_offsets() == (0, [0, 6], [b"set", b"k"])
    assert not gc.is_tracked(reader)  # it holds nothing that could form a cycle


def reader_holds(chunks, read):
    """What a reader holds, in bytes, after it was fed `chunks`, read after
    each feed or not; the chunks are made inside the trace, and only the
    reader keeps them."""
    reader = RequestReader()
    gc.collect()
    tracemalloc.start()
    try:
        for make in chunks:
            chunk = make()
            reader.feed(chunk)
            del chunk
            while read and reader.gets() is not False:
                pass
        gc.collect()
        return tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()


def made_in_trace(pieces, kind):
    return [lambda p=p: kind(bytearray(p)) for p in pieces]


def pieces_of(data, size):
    return [data[i : i + size] for i in range(0, len(data), size)]


# An unfinished request (or a stream ending in one) of each shape, cut in
# pieces: what the reader holds is what it was fed, at most three times over.
SHAPES = {
    "empty-blocks": b"3\nset\n" + b"0\n\n" * 200_000,
    "one-byte-blocks": b"3\nset\n" + b"1\nx\n" * 150_000,
    "two-byte-blocks": b"3\nset\n" + b"2\nxy\n" * 120_000,
    "length-lines": b"3\nset\n" + b"1234567\n" + b"x" * 1234567 + b"\n" + b"99999999",
    "large-payload": b"3\nset\n%d\n" % (8 << 20) + b"p" * (6 << 20),
    "half-a-payload": b"3\nset\n%d\n" % (8 << 20) + b"p" * ((4 << 20) - 1),
    "requests-then-blocks": encode([[b"v" * 100]] * 5000) + b"3\nset\n" + b"0\n\n" * 100_000,
}


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("piece", [1 << 10, 1 << 16, 1 << 30], ids=["1KiB", "64KiB", "whole"])
@pytest.mark.parametrize("kind", [bytes, bytearray], ids=["bytes", "bytearray"])
@pytest.mark.parametrize("read", [True, False], ids=["read", "unread"])
def test_memory_follows_the_bytes_fed(shape, piece, kind, read):
    stream = SHAPES[shape]
    held = reader_holds(made_in_trace(pieces_of(stream, piece), kind), read)
    assert held <= 3 * len(stream) + (1 << 16), (held, len(stream), held / len(stream))


@pytest.mark.parametrize(
    "limit, length, fault",
    [
        (2**63 - 1, 2**63, "length 9223372036854775808 at offset 0 is above max_payload (9223372036854775807)"),
        (2**63, 2**63 + 1, "length 9223372036854775809 at offset 0 is above max_payload (9223372036854775808)"),
        (10**19 - 2, 10**19 - 1, "length 9999999999999999999 at offset 0 is above max_payload (9999999999999999998)"),
        (10**19 - 1, 10**19 - 1, None),
        (2**64, 10**19 - 1, None),
        (2**200, 10**19 - 1, None),
    ],
)
def test_a_limit_of_any_size_is_a_limit(limit, length, fault):
    data = b"%d\n" % length
    reader = RequestReader(max_payload=limit)
    reader.feed(data)
    if fault is None:
        assert reader.gets() is False
        with pytest.raises(ProtocolError, match=f"length {length} at offset 0 runs past the end of the data"):
            split_request(data, max_payload=limit)
        return
    for call in (reader.gets, lambda: split_request(data, max_payload=limit)):
        with pytest.raises(ProtocolError, match=re.escape(fault)):
            call()


@pytest.mark.parametrize("limit", [2**63 - 1, 2**63, 2**64 - 1, 2**100])
def test_a_large_block_limit_is_a_limit(limit):
    request = b"1\na\n" * 3 + b"\n"
    reader = RequestReader(max_blocks=limit)
    reader.feed(request)
    assert reader.gets() == [b"a"] * 3
    assert split_request(request, max_blocks=limit) == [b"a"] * 3
    with pytest.raises(ProtocolError, match=re.escape(f"block 3 at offset 8 is beyond max_blocks (2)")):
        split_request(request, max_blocks=2)


# --- Where earlier tests stopped short ---------------------------------------


def block_offsets_hold(stream, located):
    """Each offset of a request located in `stream` is where its length line
    is, and the request's bytes there are the payloads'."""
    at, offsets, payloads = located
    assert offsets[:1] == [at]
    for offset, payload in zip(offsets, payloads):
        line = b"%d\n" % len(payload)
        assert stream[offset : offset + len(line)] == line
        start = offset + len(line)
        assert stream[start : start + len(payload) + 1] == payload + b"\n"
    return True


def test_long_stream_one_byte_at_a_time():
    payloads = [[b"c%d" % i, b"x" * (i % 700), b""] for i in range(3000)] + [[b"m"] + [b"ab"] * 1500]
    stream = encode(payloads)
    reader = RequestReader()
    got = []
    for i in range(len(stream)):
        reader.feed(stream[i : i + 1])
        while (located := reader.gets_with_offsets()) is not False:
            assert block_offsets_hold(stream, located)
            got.append(located[2])
    reader.finish()
    assert got == payloads


def test_offsets_past_four_gib():
    # More than 4 GiB of requests, fed through a memoryview of one 1 MiB
    # request and read as they come: the offsets after them are exact.
    chunk = memoryview(b"3\nset\n1048576\n" + b"z" * (1 << 20) + b"\n\n")
    reader = RequestReader()
    total = (4 << 30) // len(chunk) + 2
    for _ in range(total):
        reader.feed(chunk)
        assert reader.gets() is not False
    at = total * len(chunk)
    assert at > 2**32
    reader.feed(b"3\nset\n1\nk\n\n1\nX")
    assert reader.gets_with_offsets() == (at, [at, at + 6], [b"set", b"k"])
    with pytest.raises(ProtocolError, match=f"incomplete request: the data ends at offset {at + 14}") as caught:
        reader.finish()
    assert caught.value.offset == at + 14


# --- The model ---------------------------------------------------------------

PAYLOADS = st.one_of(st.binary(max_size=40), st.binary(min_size=300, max_size=3000),
                     st.sampled_from([b"\n", b"0\n", b"\n\n"]))
REQUEST = st.lists(PAYLOADS, min_size=1, max_size=6)
LIMIT = st.one_of(st.none(), st.integers(0, 12), st.integers(0, 5000), st.integers(2**31, 2**70))


def outcome(call):
    try:
        result = call()
    except (ValueError, TypeError, MemoryError) as exc:
        return ("raised", type(exc).__name__, str(exc), getattr(exc, "offset", None))
    return ("returned", result)


@settings(max_examples=examples(150), stateful_step_count=40, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
class ReaderModel(RuleBasedStateMachine):
    """The native reader and the reference, fed the same chunks and read
    the same way, give the same requests, faults and offsets."""

    @initialize(max_payload=LIMIT, max_blocks=LIMIT)
    def start(self, max_payload, max_blocks):
        limits = {"max_payload": max_payload, "max_blocks": max_blocks}
        self.native = RequestReader(**limits)
        self.reference = wire_reference.RequestReader(**limits)
        self.stream = b""
        self.pending = b""  # bytes made but not fed yet
        self.faulted = False

    def both(self, name, *args):
        got = outcome(lambda: getattr(self.native, name)(*args))
        want = outcome(lambda: getattr(self.reference, name)(*args))
        assert got == want, (name, got, want)
        if got[0] == "raised" and got[1] == "ProtocolError":
            assert got[3] is not None and 0 <= got[3] <= len(self.stream)
            self.faulted = self.faulted or "was not read" not in got[2]
        return got

    @rule(requests=st.lists(REQUEST, min_size=1, max_size=4))
    def make(self, requests):
        self.pending += encode(requests)

    @rule(data=st.data())
    def corrupt(self, data):
        if self.pending:
            i = data.draw(st.integers(0, len(self.pending) - 1))
            byte = data.draw(st.sampled_from([b"\n", b"0", b"9", b"x"]))
            self.pending = self.pending[:i] + byte + self.pending[i + 1 :]

    @rule(size=st.integers(0, 5000), kind=st.sampled_from([bytes, bytearray, memoryview]))
    def feed(self, size, kind):
        chunk, self.pending = self.pending[:size], self.pending[size:]
        self.stream += chunk
        self.both("feed", kind(chunk))

    @rule(name=st.sampled_from(["gets", "gets_with_offsets", "__next__", "finish"]))
    def read(self, name):
        if name == "__next__":
            got = outcome(lambda: list(self.native))
            want = outcome(lambda: list(self.reference))
            assert got == want
            return
        got = self.both(name)
        if name == "gets_with_offsets" and got[0] == "returned" and got[1] is not False:
            assert block_offsets_hold(self.stream, got[1])

    @rule(name=st.sampled_from(["gets", "gets_with_offsets", "finish"]), index=st.integers(0, 60))
    def read_out_of_memory(self, name, index):
        # An allocation fails in the call: it raises MemoryError and, made
        # again, gives what the reference gives; or it gives that at once.
        _testcapi = pytest.importorskip("_testcapi")
        call = getattr(self.native, name)
        result = error = None
        _testcapi.set_nomemory(index, index + 1)
        try:
            result = call()
        except Exception as exc:
            error = exc
        finally:
            _testcapi.remove_mem_hooks()
        if isinstance(error, MemoryError):
            got = outcome(call)
        elif error is not None:
            got = ("raised", type(error).__name__, str(error), getattr(error, "offset", None))
        else:
            got = ("returned", result)
        want = outcome(getattr(self.reference, name))
        assert got == want, (got, want)

    @precondition(lambda self: self.faulted)
    @rule()
    def feed_after_fault(self):
        # A broken stream keeps nothing that is fed after its fault.
        before = outcome(self.native.gets)
        tracemalloc.start()
        try:
            self.native.feed(bytearray(1 << 20))
            self.native.feed(b"3\nset\n\n" * 1000)
            held = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
        assert held < 10_000
        assert outcome(self.native.gets) == before


TestReaderModel = ReaderModel.TestCase


class Refused(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise Refused("no index")


@pytest.mark.parametrize("name", ["max_payload", "max_blocks"])
@pytest.mark.parametrize(
    "call", [lambda kw: RequestReader(**kw), lambda kw: split_request(b"1\na\n\n", **kw)], ids=["reader", "split"]
)
def test_a_limit_whose_index_raises_raises_that(call, name):
    with pytest.raises(Refused, match="no index"):
        call({name: RaisingIndex()})
