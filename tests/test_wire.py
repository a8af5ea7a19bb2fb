"""The native reader: the format's faults, limits, buffers, iteration, memory."""

import array
import gc
import re
import sys
import tracemalloc

import pytest
from hypothesis import given, strategies as st

from tests import reference
from vorn.core.encode import encode_command
from vorn.core.wire import ProtocolError, RequestReader, split_request
from tests.wire_drive import encode

# (data, message fragment, whether the data is only cut short).  Cut-short
# data is an error for split_request; a reader waits for more and reports it
# from finish().
MALFORMED = [
    (b"", "incomplete request: the data ends at offset 0", True),
    (b"\n", "request has no blocks: line feed at offset 0", False),
    (b"x\n", "expected a digit at offset 0", False),
    (b"-1\nx\n\n", "expected a digit at offset 0", False),
    (b"+1\nx\n\n", "expected a digit at offset 0", False),
    (b"3\ndel\nx", "expected a digit or the request's final line feed at offset 6", False),
    (b"01\na\n\n", "leading zero in length at offset 0", False),
    (b"00\n\n\n", "leading zero in length at offset 0", False),
    (b"3\nset\n01\na\n\n", "leading zero in length at offset 6", False),
    (b"3x\nset\n\n", "expected a digit or a line feed at offset 1", False),
    (b"3\nset\n1 \na\n\n", "expected a digit or a line feed at offset 7", False),
    (b"3\r\nset\n\n", "expected a digit or a line feed at offset 1", False),
    (b"3\ndelX\n\n", "expected a line feed at offset 5", False),
    (b"2\ndel\n\n", "expected a line feed at offset 4", False),
    (b"12345678901234567890\n", "length at offset 0 has more than 19 digits", False),
    # The same with the whole length line and more at hand.
    (b"01\n" + b"a" * 24 + b"\n\n", "leading zero in length at offset 0", False),
    (b"3\nset\n0" + b"7" * 19 + b"\n", "leading zero in length at offset 6", False),
    (b"1" * 20 + b"\n" + b"a" * 20, "length at offset 0 has more than 19 digits", False),
    (b"3\nset\n1 " + b"a" * 20, "expected a digit or a line feed at offset 7", False),
    (b"9" * 19 + b"\n" + b"a" * 20, "length 9999999999999999999 at offset 0 runs past the end of the data", True),
    (b"9\nabc\n\n", "length 9 at offset 0 runs past the end of the data", True),
    (b"3\ndel\n1\n", "length 1 at offset 6 runs past the end of the data", True),
    (b"3", "incomplete request: the data ends at offset 1", True),
    (b"3\n", "length 3 at offset 0 runs past the end of the data", True),
    (b"3\ndel", "incomplete request: the data ends at offset 5", True),
    (b"3\ndel\n", "incomplete request: the data ends at offset 6", True),
    (b"3\ndel\n1", "incomplete request: the data ends at offset 7", True),
]


def named_offset(message):
    """The first stream offset a fault's message names: the one it is about."""
    return int(re.search(r"offset (\d+)", message)[1])


def shift_offsets(message, by):
    return re.sub(r"offset (\d+)", lambda m: f"offset {int(m[1]) + by}", message)


@pytest.mark.parametrize("data, fragment, cut_short", MALFORMED)
def test_split_request_rejects(data, fragment, cut_short):
    with pytest.raises(ProtocolError, match=re.escape(fragment)) as caught:
        split_request(data)
    assert caught.value.offset == named_offset(fragment)


@pytest.mark.parametrize(
    "data, offset",
    [(b"3\ndel\n\nx", 7), (b"3\ndel\n\n3\ndel\n\n", 7), (b"1\n\n\n\n\n", 5)],
)
def test_split_request_rejects_trailing_bytes(data, offset):
    with pytest.raises(ProtocolError, match=f"trailing bytes after the request at offset {offset}") as caught:
        split_request(data)
    assert caught.value.offset == offset


# Nothing after a complete request is a clean end of a stream.
@pytest.mark.parametrize("data, fragment, cut_short", [c for c in MALFORMED if c[0]])
@pytest.mark.parametrize("bytewise", [False, True], ids=["whole", "bytewise"])
def test_reader_rejects_with_stream_offsets(data, fragment, cut_short, bytewise):
    # A good request goes first, so offsets must count from the stream start.
    first = b"3\nset\n1\nk\n1\nv\n\n"
    stream = first + data
    reader = RequestReader()
    results = []
    expected = shift_offsets(fragment, len(first))
    with pytest.raises(ProtocolError, match=re.escape(expected)) as caught:
        for chunk in [stream[i : i + 1] for i in range(len(stream))] if bytewise else [stream]:
            reader.feed(chunk)
            while (request := reader.gets()) is not False:
                results.append(request)
        assert cut_short, "the reader accepted malformed data"
        reader.finish()
    assert results == [[b"set", b"k", b"v"]]
    assert caught.value.offset == named_offset(expected)
    if not cut_short:
        # The stream stays broken: later calls report the same fault.
        reader.feed(b"3\nset\n\n")
        with pytest.raises(ProtocolError) as again:
            reader.gets()
        assert str(again.value) == str(caught.value)
        assert again.value.offset == caught.value.offset


def test_reader_finish():
    reader = RequestReader()
    reader.finish()  # nothing fed at all
    reader.feed(b"3\nset\n\n3\ndel\n\n")
    assert reader.gets() == [b"set"]
    with pytest.raises(ProtocolError, match="request at offset 7 was not read") as caught:
        reader.finish()
    assert caught.value.offset == 7
    assert reader.gets() == [b"del"]
    assert reader.gets() is False
    reader.finish()


def expected_payloads(command, args):
    command = "del" if command == "delete" else command
    return [reference.convert(item) for item in (command, *args)]


items = st.one_of(
    st.text(),
    st.binary(),
    st.integers(),
    st.booleans(),
    st.sampled_from([b"\n", b"\x00\n\x00", b"0\n\n", "\n", "é\x00\n", "\U0001f600"]),
)
commands = st.one_of(st.text(), st.sampled_from(["delete", "set", "del", "Delete", "\n", ""]))
requests = st.tuples(commands, st.lists(items, max_size=6).map(tuple))
as_type = st.sampled_from([bytes, bytearray, memoryview])


@given(requests, as_type)
def test_split_request_round_trip(request, kind):
    command, args = request
    assert split_request(kind(encode_command(command, args))) == expected_payloads(command, args)


@given(st.lists(requests, min_size=1, max_size=5), st.data())
def test_reader_round_trip_in_random_chunks(batch, data):
    stream = b"".join(encode_command(command, args) for command, args in batch)
    cuts = sorted(data.draw(st.lists(st.integers(0, len(stream)), max_size=12)))
    bounds = [0, *cuts, len(stream)]
    reader = RequestReader()
    got = []
    for start, stop in zip(bounds, bounds[1:]):
        reader.feed(data.draw(as_type)(stream[start:stop]))
        while (request := reader.gets()) is not False:
            got.append(request)
    reader.finish()
    assert got == [expected_payloads(command, args) for command, args in batch]


@pytest.mark.parametrize("count", [9, 17, 100, 10_000])
def test_requests_of_many_blocks(count):
    # Past the inline capacity the payloads go into a grown array, kept for
    # the requests that follow; several such requests in a row, and a small
    # one between them.
    requests = [[b"k%d" % i for i in range(count)], [b"get"], [b"v" * (i % 3) for i in range(count)]] * 2
    stream = encode(requests)
    for request in requests:
        assert split_request(encode([request])) == request
    whole = RequestReader()
    whole.feed(stream)
    assert [whole.gets() for _ in requests] == requests
    pieces = RequestReader()
    got = []
    for i in range(0, len(stream), 4093):
        pieces.feed(bytearray(stream[i : i + 4093]))
        while (request := pieces.gets()) is not False:
            got.append(request)
    assert got == requests
    whole.finish()
    pieces.finish()


def test_offsets_of_requests_and_blocks():
    # Each request with the stream offset of its first byte and of each of
    # its blocks' length lines, across pieces and beside plain gets().
    requests = [[b"set", b"k", b"\n" * 12], [b"x" * 1000], [b""] * 11, [b"get", b"k"]]
    stream = encode(requests)
    expected, at = [], 0
    for request in requests:
        offsets, offset = [], at
        for payload in request:
            offsets.append(offset)
            offset += len(b"%d\n" % len(payload)) + len(payload) + 1
        expected.append((at, offsets, request))
        at = offset + 1
    for cut in [1, 7, len(stream)]:
        reader = RequestReader()
        got = []
        for i in range(0, len(stream), cut):
            reader.feed(stream[i : i + cut])
            while (located := reader.gets_with_offsets()) is not False:
                got.append(located)
        assert got == expected
    reader = RequestReader()
    reader.feed(stream)
    assert reader.gets() == requests[0]
    assert reader.gets_with_offsets() == expected[1]
    # a request that finish() found complete keeps its offset
    reader = RequestReader()
    reader.feed(stream[: expected[1][0]])
    with pytest.raises(ValueError, match="request at offset 0 was not read"):
        reader.finish()
    assert reader.gets_with_offsets() == expected[0]
    assert reader.gets_with_offsets() is False


# --- Limits -------------------------------------------------------------------

# (data, limits, message): each limit is checked when the length line is
# complete, blocks before payload size, and before the payload is looked at.
LIMITED = [
    (b"3\nset\n\n", {"max_payload": 3}, None),
    (b"3\nset\n\n", {"max_payload": 2}, "length 3 at offset 0 is above max_payload (2)"),
    (b"3\nset\n5\nabcde\n\n", {"max_payload": 4}, "length 5 at offset 6 is above max_payload (4)"),
    (b"0\n\n\n", {"max_payload": 0}, None),
    (b"3\nset\n1\nk\n\n", {"max_blocks": 2}, None),
    (b"3\nset\n1\nk\n1\nv\n\n", {"max_blocks": 2}, "block 3 at offset 10 is beyond max_blocks (2)"),
    (b"0\n\n\n", {"max_blocks": 0}, "block 1 at offset 0 is beyond max_blocks (0)"),
    # both broken at once: the block count is checked first
    (b"3\nset\n5\nabcde\n\n", {"max_blocks": 1, "max_payload": 3}, "block 2 at offset 6 is beyond max_blocks (1)"),
    # a limit beyond any size is no limit
    (b"3\nset\n\n", {"max_payload": 2**100, "max_blocks": 2**100}, None),
    (b"3\nset\n\n", {"max_payload": True}, "length 3 at offset 0 is above max_payload (1)"),
    # the format is checked before the limits
    (b"03\nset\n\n", {"max_payload": 0}, "leading zero in length at offset 0"),
    (b"9\nset", {"max_payload": 8}, "length 9 at offset 0 is above max_payload (8)"),
]


@pytest.mark.parametrize("data, limits, message", LIMITED)
def test_limits(data, limits, message):
    if message is None:
        assert split_request(data, **limits) == split_request(data)
    else:
        with pytest.raises(ValueError, match=re.escape(message)):
            split_request(data, **limits)


@pytest.mark.parametrize(
    "limits, message",
    [
        ({"max_payload": 99}, "length 100 at offset 6 is above max_payload (99)"),
        ({"max_blocks": 1}, "block 2 at offset 6 is beyond max_blocks (1)"),
    ],
)
def test_reader_refuses_at_the_length_line(limits, message):
    # No payload byte has arrived: the length line alone is refused, and the
    # stream stays broken.
    reader = RequestReader(**limits)
    reader.feed(b"3\nset\n10")
    assert reader.gets() is False
    reader.feed(b"0\n")
    with pytest.raises(ValueError, match=re.escape(message)):
        reader.gets()
    reader.feed(b"x" * 100 + b"\n\n")
    for call in (reader.gets, reader.finish, lambda: list(reader)):
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, ValueError, "max_payload must not be negative"),
        (-(2**100), ValueError, "max_payload must not be negative"),
        (1.0, TypeError, "max_payload must be an integer or None, not float"),
        ("1", TypeError, "max_payload must be an integer or None, not str"),
        (b"", TypeError, "max_payload must be an integer or None, not bytes"),
    ],
)
@pytest.mark.parametrize("name", ["max_payload", "max_blocks"])
def test_limit_values_refused(value, error, message, name):
    message = message.replace("max_payload", name)
    # a limit passed wrongly is the caller's fault, not the stream's
    for call in (lambda: RequestReader(**{name: value}), lambda: split_request(b"0\n\n\n", **{name: value})):
        with pytest.raises(error, match=re.escape(message)) as caught:
            call()
        assert type(caught.value) is error


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: split_request(), "split_request() missing 1 required positional argument: 'data'"),
        (lambda r: split_request(b"", b""), "split_request() takes 1 positional argument but 2 were given"),
        (lambda r: split_request(b"", data=b""), "split_request() got multiple values for keyword argument 'data'"),
        (lambda r: split_request(b"", max_size=1), "split_request() got an unexpected keyword argument 'max_size'"),
        (lambda r: RequestReader(max_size=1), "RequestReader() got an unexpected keyword argument 'max_size'"),
        (lambda r: RequestReader(None), "RequestReader() takes 0 positional arguments but 1 was given"),
        (lambda r: RequestReader(1, 2), "RequestReader() takes 0 positional arguments but 2 were given"),
        (lambda r: r.feed(), "feed() missing 1 required positional argument: 'data'"),
        (lambda r: r.feed(b"0\n", b"\n\n"), "feed() takes 1 positional argument but 2 were given"),
        (lambda r: r.feed(b"", data=b""), "feed() got multiple values for keyword argument 'data'"),
        (lambda r: r.feed(chunk=b""), "feed() got an unexpected keyword argument 'chunk'"),
        (lambda r: r.gets(1), "gets() takes no arguments (1 given)"),
        (lambda r: r.gets_with_offsets(1), "gets_with_offsets() takes no arguments (1 given)"),
        (lambda r: r.finish(1), "finish() takes no arguments (1 given)"),
    ],
)
def test_bad_calls(call, message):
    reader = RequestReader()
    with pytest.raises(TypeError) as caught:
        call(reader)
    assert str(caught.value).endswith(message)
    reader.feed(b"0\n\n\n")  # unharmed
    assert list(reader) == [[b""]]


def test_keywords_must_be_strings():
    # Only C code can pass a keyword dict with other keys: through PyObject_Call.
    import ctypes

    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    with pytest.raises(TypeError, match=r"^RequestReader\(\) keywords must be strings$"):
        call(RequestReader, (), {1: 2})


def test_limits_are_keyword_only():
    with pytest.raises(TypeError):
        RequestReader(10)  # type: ignore[misc]
    with pytest.raises(TypeError):
        split_request(b"0\n\n\n", 10)  # type: ignore[misc]
    with pytest.raises(TypeError, match="unexpected keyword argument 'max_size'"):
        split_request(b"0\n\n\n", max_size=10)  # type: ignore[call-arg]
    assert split_request(data=b"0\n\n\n") == [b""]
    reader = RequestReader(max_blocks=1, max_payload=None)
    reader.feed(data=b"0\n\n\n")
    assert reader.gets() == [b""]


# --- Iteration ----------------------------------------------------------------


def test_iteration_yields_the_complete_requests():
    reader = RequestReader()
    assert iter(reader) is reader
    assert list(reader) == []
    reader.feed(b"3\nset\n\n1\na\n1\nb\n\n3\nde")
    assert list(reader) == [[b"set"], [b"a", b"b"]]
    assert list(reader) == []  # the incomplete one stays
    reader.feed(b"l\n\n")
    assert next(reader) == [b"del"]
    with pytest.raises(StopIteration):
        next(reader)
    reader.finish()


def test_iteration_raises_after_the_good_requests():
    reader = RequestReader()
    reader.feed(b"3\nset\n\n3\ndel\n\n3\nsetX")
    got = []
    with pytest.raises(ValueError, match="expected a line feed at offset 19"):
        for request in reader:
            got.append(request)
    assert got == [[b"set"], [b"del"]]


# --- Buffers ------------------------------------------------------------------

REQUEST = b"3\nset\n1\nk\n2\n\x00\n\n\n"
PAYLOADS = [b"set", b"k", b"\x00\n"]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(bytes, id="bytes"),
        pytest.param(bytearray, id="bytearray"),
        pytest.param(memoryview, id="memoryview"),
        pytest.param(lambda b: memoryview(b"??" + b + b"??")[2:-2], id="memoryview-slice"),
        pytest.param(lambda b: array.array("B", b), id="array"),
        pytest.param(lambda b: memoryview(b).cast("B", (2, len(b) // 2)), id="2d-view"),
        pytest.param(lambda b: type("Bytes", (bytes,), {})(b), id="bytes-subclass"),
    ],
)
def test_buffer_types(make):
    buffer = make(REQUEST)
    assert split_request(buffer) == PAYLOADS
    reader = RequestReader()
    reader.feed(buffer)
    assert reader.gets() == PAYLOADS
    assert all(type(p) is bytes for p in split_request(buffer))


@pytest.mark.parametrize(
    "data, error",
    [
        (memoryview(REQUEST * 2)[::2], BufferError),
        ("3\nset\n\n", TypeError),
        (None, TypeError),
        ([51, 10], TypeError),
    ],
)
def test_unreadable_data_refused(data, error):
    with pytest.raises(error):
        split_request(data)
    reader = RequestReader()
    with pytest.raises(error):
        reader.feed(data)
    reader.feed(REQUEST)  # the reader is unharmed
    assert reader.gets() == PAYLOADS


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(split_request, id="split"),
        pytest.param(lambda data: split_request(data + b"x"), id="split-malformed"),
        pytest.param(lambda data: RequestReader().feed(data), id="feed"),
        pytest.param(lambda data: split_request(data, max_blocks=1), id="split-limit"),
    ],
)
def test_buffer_is_released(call):
    # The exporter is let go of on every path: a bytearray can be resized
    # after it was read.
    data = bytearray(REQUEST)
    try:
        call(data)
    except ValueError:
        pass
    data.extend(b"more")
    assert data == REQUEST + b"more"


def test_fed_buffer_is_copied():
    # A mutable buffer may change after feed: the reader has its own copy.
    data = bytearray(REQUEST[:10])
    reader = RequestReader()
    reader.feed(data)
    data[:] = b"X" * len(data)
    data.extend(b"more")  # and it is not locked
    reader.feed(REQUEST[10:])
    assert reader.gets() == PAYLOADS


# --- Large payloads and memory ------------------------------------------------


@pytest.mark.parametrize("limits", [{}, {"max_payload": 3 << 20}], ids=["no-limit", "limit"])
@pytest.mark.parametrize("piece", [1, 4096, 65536 + 7, 1 << 20])
def test_large_payload_in_pieces(limits, piece):
    payload = bytes(range(256)) * (8192 + 3)  # 2 MiB and a bit, every byte value
    stream = encode([[b"set", payload], [b"get"]])
    reader = RequestReader(**limits)
    got = []
    # pieces of every kind, so the payload is filled from each of them
    kinds = [bytes, bytearray, memoryview]
    step = piece if piece > 1 else 1 << 15  # one byte at a time only near the edges
    positions = list(range(0, 40)) + list(range(40, len(stream) - 40, step)) + list(range(len(stream) - 40, len(stream)))
    for n, (start, stop) in enumerate(zip(positions, positions[1:] + [len(stream)])):
        reader.feed(kinds[n % 3](stream[start:stop]))
        got.extend(reader)
    reader.finish()
    assert got == [[b"set", payload], [b"get"]]


def traced_peak(run):
    gc.collect()
    tracemalloc.start()
    try:
        run()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_one_byte_at_a_time_keeps_little():
    # 20,000 requests fed byte by byte (bytes and bytearray in turn), read as
    # they complete: what the reader holds stays near one request, and every
    # request comes out right.
    requests = [[b"set", b"key:%d" % i, b"v" * (i % 50)] for i in range(20_000)]
    stream = encode(requests)
    reader = RequestReader()
    count = 0

    def run():
        nonlocal count
        for i in range(len(stream)):
            piece = stream[i : i + 1]
            reader.feed(piece if i % 3 else bytearray(piece))
            for request in reader:
                assert request == requests[count]
                count += 1

    peak = traced_peak(run)
    assert count == len(requests)
    assert peak < 20_000, peak  # about 1 MB were fed
    reader.finish()


def test_unread_bytes_fed_one_at_a_time():
    # Not read while fed byte by byte: the buffer grows by doubling, each
    # byte is copied a bounded number of times, and all of it reads back.
    requests = [[b"k%d" % i, b"\n" * (i % 7)] for i in range(5000)]
    stream = encode(requests)
    reader = RequestReader()

    def run():
        for i in range(len(stream)):
            reader.feed(stream[i : i + 1])

    peak = traced_peak(run)
    assert peak < 4 * len(stream) + 100_000
    assert list(reader) == requests


def test_unread_tail_is_all_that_is_kept():
    # Fed in pieces but never read, the reader holds about what it was fed;
    # once read, about nothing: its large buffer is given back, and the next
    # piece goes into a small one.
    stream = encode([[b"x" * 1000]] * 1000)  # about 1 MB
    reader = RequestReader()

    def feed_all():
        for i in range(0, len(stream), 1000):
            reader.feed(bytearray(stream[i : i + 1000]))

    gc.collect()
    tracemalloc.start()
    try:
        feed_all()
        peak = tracemalloc.get_traced_memory()[1]
        assert sum(1 for _ in reader) == 1000
        left = tracemalloc.get_traced_memory()[0]  # the large buffer given back
        reader.feed(bytearray(b"3"))  # into a buffer of its own
        fed = tracemalloc.get_traced_memory()[0] - left
    finally:
        tracemalloc.stop()
    assert len(stream) <= peak < 3 * len(stream)
    assert left < 10_000 and fed < 1000, (left, fed)
    reader.feed(b"\nset\n0\n\n\n")
    assert reader.gets() == [b"set", b""]


def test_emptied_small_buffer_is_used_again():
    # Everything in the buffer read, a buffer of a few kilobytes stays for
    # the next pieces: feeding as much again, in pieces, allocates nothing.
    _testcapi = pytest.importorskip("_testcapi")
    request = encode([[b"set", b"k", b"v" * 1000]])
    first, second = bytearray(request[:500]), bytearray(request[500:])
    reader = RequestReader()
    reader.feed(bytearray(request))
    assert reader.gets() == [b"set", b"k", b"v" * 1000]
    _testcapi.set_nomemory(0)
    try:
        reader.feed(first)
        reader.feed(second)
    finally:
        _testcapi.remove_mem_hooks()
    assert reader.gets() == [b"set", b"k", b"v" * 1000]


@pytest.mark.parametrize(
    "size, limits",
    [
        (size, limits)
        for size in [2**63 - 2, 2**63 - 34, 10**12, 4 << 20]  # the largest, the largest object, 1 TB, 4 MiB
        for limits in [{}, {"max_payload": 2**63 - 2}]
    ]
    + [(2**36, {"max_payload": 2**36})],
)
def test_length_line_alone_allocates_nothing_large(size, limits):
    # Whatever max_payload allows, a large length is taken at its word only
    # as its payload arrives: no allocation, no MemoryError, only waiting.
    line = b"%d\n" % size
    reader = RequestReader(**limits)

    def run():
        reader.feed(b"3\nset\n" + line + b"abc")
        for _ in range(2):
            assert reader.gets() is False

    assert traced_peak(run) < 100_000
    with pytest.raises(ValueError, match=f"length {size} at offset 6 runs past the end of the data"):
        reader.finish()
    reader.feed(b"\n\n")  # the end was declared: the fault stays
    with pytest.raises(ValueError, match=f"length {size} at offset 6 runs past the end of the data"):
        reader.gets()


FILL_FROM = 1 << 16  # the smallest payload that gets its own object before it is whole


@pytest.mark.parametrize(
    "size, arrived, filled",
    [
        (FILL_FROM, FILL_FROM // 2, True),
        (FILL_FROM, FILL_FROM // 2 - 1, False),
        (FILL_FROM - 2, FILL_FROM, False),  # whole but for its line feed: too small
        (FILL_FROM - 2, FILL_FROM // 2, False),
        (3 << 20, 3 << 19, True),
        (3 << 20, (3 << 19) - 1, False),
    ],
)
@pytest.mark.parametrize("limits", [{}, {"max_payload": 8 << 30}], ids=["no-limit", "limit"])
def test_which_payloads_are_made_before_they_are_whole(size, arrived, filled, limits):
    # A payload cut short gets its bytes object only once it is large and half
    # of it has arrived; until then it waits, as bytes, in the buffer, and is
    # copied out when its request is handed out.
    reader = RequestReader(**limits)
    arrived = min(arrived, size)
    reader.feed(bytearray(b"3\nset\n%d\n" % size + b"a" * arrived))
    assert reader.gets() is False
    reader.feed(b"b" * (size - arrived) + b"\n\n")
    got = []
    peak = traced_peak(lambda: got.append(reader.gets()))
    assert got == [[b"set", b"a" * arrived + b"b" * (size - arrived)]]
    assert (peak < size // 2) is filled, peak


def test_many_payloads_made_before_they_are_whole_in_each_request():
    # Each large payload of a request three quarters there when the reader
    # looks gets its bytes object then; all of them come out whole, in one
    # request and in the next.
    payloads = [bytes([65 + i % 26]) * (FILL_FROM + i) for i in range(40)]
    stream = encode([payloads])
    reader = RequestReader()
    for _ in range(2):
        fed = at = 0
        for payload in payloads:
            at += len(b"%d\n" % len(payload))
            reader.feed(stream[fed : at + len(payload) * 3 // 4])
            assert reader.gets() is False
            fed = at + len(payload) * 3 // 4
            at += len(payload) + 1
        reader.feed(stream[fed:])
        assert reader.gets() == payloads


@pytest.mark.parametrize("limits", [{}, {"max_payload": 8 << 30}], ids=["no-limit", "limit"])
def test_payload_made_once_half_of_it_is_there(limits):
    # Beyond 1 MiB, the payload waits in the buffer until half of it has
    # arrived, then goes into its own bytes object.
    size = 4 << 20
    reader = RequestReader(**limits)
    reader.feed(b"3\nset\n%d\n" % size)
    piece = b"q" * (1 << 19)
    tracemalloc.start()
    try:
        for n in range(1, 8):
            reader.feed(bytearray(piece))
            assert reader.gets() is False
            held = tracemalloc.get_traced_memory()[0]
            if n < 4:
                assert held < 3 * n * len(piece), (n, held)  # only what arrived
            else:
                assert size <= held < size + 3 * len(piece), (n, held)
    finally:
        tracemalloc.stop()
    reader.feed(piece + b"\n\n")
    assert reader.gets() == [b"set", b"q" * size]


def blocks_then(count, tail):
    return b"3\nset\n" + b"0\n\n" * count + tail


@pytest.mark.parametrize(
    "pieces",
    [
        # a payload filled in its own object, then a bad terminator
        pytest.param([b"3\nset\n%d\n" % (8 << 20)] + [b"p" * (1 << 20)] * 8 + [b"X"], id="payload"),
        # a payload waiting in the buffer, then a bad terminator
        pytest.param([bytearray(b"3\nset\n%d\n" % (3 << 20) + b"p" * (3 << 20) + b"X")], id="buffered"),
        # many blocks, then a bad byte
        pytest.param([blocks_then(200_000, b"X")], id="blocks"),
        pytest.param([bytearray(blocks_then(200_000, b"X"))], id="blocks-buffered"),
        # many requests read, then a fault
        pytest.param([encode([[b"v" * 100]] * 50_000) + b"X"], id="requests"),
    ],
)
def test_faulted_reader_keeps_only_its_error(pieces):
    # Once the fault is found, the reader lets go of everything that
    # belongs to the stream; only the error stays.
    reader = RequestReader()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        with pytest.raises(ValueError) as caught:
            for piece in pieces:
                reader.feed(piece)
                while reader.gets() is not False:
                    pass
        del piece, pieces
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert held < 1 << 20, held
    with pytest.raises(ValueError) as again:
        reader.gets()
    assert str(again.value) == str(caught.value)


def test_data_after_a_fault_is_not_kept():
    reader = RequestReader()
    reader.feed(b"x")
    with pytest.raises(ValueError):
        reader.gets()
    tracemalloc.start()
    try:
        for _ in range(100):
            reader.feed(bytearray(10_000))
        kept = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert kept < 10_000


def test_unread_tail_is_compacted():
    # One request read per piece fed, the pieces out of step with the
    # requests: some bytes are always unread, and the consumed ones must still
    # be dropped.
    request = encode([[b"set", b"k" * 40, b"v" * 50]])
    stream = request * 3000
    reader = RequestReader()
    got = 0

    def run():
        nonlocal got
        for i in range(0, len(stream), len(request)):
            reader.feed(bytearray(stream[i + 7 : i + 7 + len(request)]) if i else stream[:7])
            got += reader.gets() is not False

    peak = traced_peak(run)
    assert peak < 50 * len(request), peak
    assert got >= 2990


def test_buffer_grows_geometrically():
    # Fed one byte at a time and never read, the buffer starts at a few
    # hundred bytes and grows by half: with every allocation after the
    # eighteenth failing, all 5000 bytes still go in (it takes about 9 to 16,
    # as the interpreter's allocator counts a reallocation).
    _testcapi = pytest.importorskip("_testcapi")
    pieces = [bytearray(b"7") for _ in range(5000)]
    reader = RequestReader()
    reader.feed(b"")
    feed = reader.feed
    _testcapi.set_nomemory(18)
    try:
        for piece in pieces:
            feed(piece)
    finally:
        _testcapi.remove_mem_hooks()
    with pytest.raises(ValueError, match="length at offset 0 has more than 19 digits"):
        reader.gets()


def test_payload_bytes_object_is_filled_as_data_arrives():
    # Once half of a large payload is there, it gets its bytes object, and
    # the data fed after that is written straight into it.
    size = 1 << 20
    reader = RequestReader(max_payload=4 << 20)
    reader.feed(b"3\nset\n%d\n" % size + b"z" * (size // 2))
    pieces = [kind(b"z" * (1 << 17)) for kind in (bytes, bytearray, memoryview, bytes)]
    tracemalloc.start()
    try:
        assert reader.gets() is False
        made = tracemalloc.get_traced_memory()[0]
        for piece in pieces:
            reader.feed(piece)  # no copy into a buffer
        after = tracemalloc.get_traced_memory()[1]
        assert reader.gets() is False
    finally:
        tracemalloc.stop()
    assert made >= size // 2
    assert after - made < 100_000
    reader.feed(b"\n\n")
    assert reader.gets() == [b"set", b"z" * size]


# --- Re-entrancy --------------------------------------------------------------


def test_collection_calling_the_reader_is_refused():
    # Making a request's list may run a collection, and with it user code
    # that uses the same reader: the reader refuses it, and goes on correctly.
    reader = RequestReader()
    refused = []

    def callback(phase, info):
        try:
            reader.feed(b"")
        except RuntimeError as exc:  # in the middle of a parse
            refused.append(str(exc))
            for call in (reader.gets, reader.finish, lambda: list(reader)):
                with pytest.raises(RuntimeError):
                    call()

    requests = [[b"a", b"b"]] * 2000
    old = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        reader.feed(encode(requests))
        got = list(reader)
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(callback)
    assert got == requests
    assert set(refused) <= {"reentrant call inside a RequestReader"}
    if sys.version_info < (3, 12):
        # 3.11 collects within the allocation that crosses the threshold;
        # later versions wait for the next bytecode, outside the call
        assert refused
    reader.finish()


# --- The module ---------------------------------------------------------------


def test_type_and_module():
    import vorn.core.wire as wire

    assert wire.__all__ == ["ProtocolError", "RequestReader", "split_request"]
    assert ProtocolError.__module__ == "vorn.core.wire" and ProtocolError.__bases__ == (ValueError,)
    assert RequestReader.__module__ == "vorn.core.wire"
    assert RequestReader.__qualname__ == "RequestReader"
    assert split_request.__module__ == "vorn.core.wire"
    with pytest.raises(TypeError):
        type("Sub", (RequestReader,), {})
    with pytest.raises(TypeError):
        RequestReader.gets = None  # type: ignore[method-assign]


@pytest.mark.parametrize(
    "obj, signature, first_line",
    [
        (RequestReader, "(*, max_payload=None, max_blocks=None)", "Incremental reader for a stream of requests."),
        (split_request, "(data, *, max_payload=None, max_blocks=None)",
         "Return the payloads of data, which must be exactly one complete request."),
        (RequestReader.feed, "(self, /, data)", "Append bytes to the stream."),
        (RequestReader.gets, "(self, /)",
         "Return the next request's payloads, or False if it is not complete yet."),
        (RequestReader.gets_with_offsets, "(self, /)", "Like gets(), with where the request lies in the stream."),
        (RequestReader.finish, "(self, /)", "Declare the end of the stream."),
    ],
)
def test_signatures_and_docstrings(obj, signature, first_line):
    import inspect

    assert str(inspect.signature(obj)) == signature
    assert obj.__doc__.splitlines()[0] == first_line


def test_module_docstring():
    import vorn.core.wire as wire

    assert wire.__doc__.splitlines()[0] == "Read requests in the format that encode_command writes."


def test_repeated_command_is_one_object():
    # A request's short first payload equal to a recent one is that same
    # immutable object; anything else is a new one.
    reader = RequestReader()
    reader.feed(encode([[b"set", b"set"], [b"set"], [b"get", b"set"], [b"get"], [b"x" * 33], [b"x" * 33]]))
    a, b, c, d, e, f = reader
    assert a == [b"set", b"set"] and b == [b"set"] and c == [b"get", b"set"]
    assert b[0] is a[0] and a[1] is not a[0]
    assert d[0] is c[0] and c[0] is not a[0]
    assert e == f == [b"x" * 33] and e[0] is not f[0]


def test_bytes_fed_are_read_in_place():
    # An exact bytes object is read where it is: reading most of its
    # requests copies nothing but the payloads into their own objects.
    stream = encode([[b"set", b"k" * 100, b"v" * 400]] * 1000)
    reader = RequestReader()
    reader.feed(stream)
    gets = reader.gets
    tracemalloc.start()
    try:
        for _ in range(900):
            gets()
        grown = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert grown < len(stream) // 10, grown
    assert len(list(reader)) == 100


@pytest.mark.parametrize("rest", [b"", b"\n\n", b"\n"], ids=["payload-only", "whole-rest", "part-rest"])
def test_fed_bytes_not_kept_by_a_filled_payload(rest):
    # A payload filled as data arrives takes what it misses straight from the
    # fed object; what follows joins the request's bytes in the buffer, and
    # the object itself is not kept.
    reader = RequestReader()
    size = 1 << 16
    reader.feed(b"3\nset\n%d\n" % size + b"y" * (size // 2))
    assert reader.gets() is False
    data = b"z" * (size // 2) + rest
    count = sys.getrefcount(data)
    reader.feed(data)
    assert sys.getrefcount(data) == count
    reader.feed(b"\n\n"[len(rest) :])
    assert reader.gets() == [b"set", b"y" * (size // 2) + b"z" * (size // 2)]
    assert reader.gets() is False


@pytest.mark.parametrize("end", ["freed", "fault"])
def test_reader_lets_go_of_the_bytes_it_reads_in_place(end):
    # A bytes object read in place is held while its bytes are unread, and
    # let go of once the reader is freed, or once the stream breaks.
    data = encode([[b"set", b"k"], [b"get"]]) + b"X"
    count = sys.getrefcount(data)
    reader = RequestReader()
    reader.feed(data)
    assert reader.gets() == [b"set", b"k"] and sys.getrefcount(data) == count + 1
    if end == "freed":
        del reader
    else:
        assert reader.gets() == [b"get"]
        with pytest.raises(ProtocolError):
            reader.gets()
    assert sys.getrefcount(data) == count


def fewest_allocations(prepare):
    """The fewest allocations the call that prepare() returns succeeds with."""
    _testcapi = pytest.importorskip("_testcapi")
    for allowed in range(40):
        call = prepare()
        _testcapi.set_nomemory(allowed)
        try:
            call()
        except MemoryError:
            continue
        finally:
            _testcapi.remove_mem_hooks()
        return allowed
    raise AssertionError("still failing with 40 allocations")


# the unread tail about a third of the object, nearly half of it, and more than half
@pytest.mark.parametrize("unread, kept", [(100_000, False), (200_000, False), (400_000, True)])
def test_held_bytes_let_go_once_mostly_read(unread, kept):
    # A bytes object read in place, its requests read, a large payload's
    # start left unread: once that is the smaller part, it moves into the
    # buffer and the object is let go of; else the object is kept and
    # nothing is copied.
    size = 4 << 20
    stream = encode([[b"set", b"k" * 100, b"v" * 100]] * 1000) + b"3\nset\n%d\n" % size + b"v" * unread
    reader = RequestReader()
    count = sys.getrefcount(stream)
    tracemalloc.start()
    try:
        reader.feed(stream)
        assert sum(1 for _ in reader) == 1000
        assert reader.gets() is False
        held = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert sys.getrefcount(stream) == count + kept
    assert (held < unread) is kept, held
    reader.feed(b"v" * (size - unread) + b"\n\n")
    assert reader.gets() == [b"set", b"v" * size]


def extra_allocations(count):
    """Allocations beyond `[x] * count`'s that handing out a request of
    `count` empty payloads (which allocate nothing) takes."""

    def second_request():
        reader = RequestReader()
        request = encode([[b""] * count])
        reader.feed(request + request)
        assert reader.gets() == [b""] * count
        return reader.gets

    one = [b""]
    return fewest_allocations(second_request) - fewest_allocations(lambda: lambda: one * count)


@pytest.mark.parametrize("count", [1, 16, 17, 1024, 5000])
def test_request_allocates_nothing_per_block(count):
    # A request takes its list and, beyond 16 blocks, one scratch array: the
    # reader keeps no array from one request to the next, and makes nothing
    # per block but its payload.
    # (the hooks count a scratch array once or twice, by its size)
    assert extra_allocations(count) in ((0,) if count <= 16 else (1, 2))


def test_empty_feed_allocates_nothing():
    _testcapi = pytest.importorskip("_testcapi")
    reader = RequestReader()
    reader.feed(encode([[b"a"], [b"b"]]))  # held in place, one request left unread
    assert reader.gets() == [b"a"]
    empty = bytearray()
    _testcapi.set_nomemory(0)
    try:
        reader.feed(b"")
        reader.feed(empty)
    finally:
        _testcapi.remove_mem_hooks()
    assert list(reader) == [[b"b"]]
