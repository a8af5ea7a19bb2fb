import re

import pytest
from hypothesis import given, strategies as st

import reference
from vorn.core.encode import encode_command
from vorn.core.wire import RequestReader, split_request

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
    (b"9\nabc\n\n", "length 9 at offset 0 runs past the end of the data", True),
    (b"3\ndel\n1\n", "length 1 at offset 6 runs past the end of the data", True),
    (b"3", "incomplete request: the data ends at offset 1", True),
    (b"3\n", "length 3 at offset 0 runs past the end of the data", True),
    (b"3\ndel", "incomplete request: the data ends at offset 5", True),
    (b"3\ndel\n", "incomplete request: the data ends at offset 6", True),
    (b"3\ndel\n1", "incomplete request: the data ends at offset 7", True),
]


def shift_offsets(message, by):
    return re.sub(r"offset (\d+)", lambda m: f"offset {int(m[1]) + by}", message)


@pytest.mark.parametrize("data, fragment, cut_short", MALFORMED)
def test_split_request_rejects(data, fragment, cut_short):
    with pytest.raises(ValueError, match=re.escape(fragment)):
        split_request(data)


@pytest.mark.parametrize(
    "data, offset",
    [(b"3\ndel\n\nx", 7), (b"3\ndel\n\n3\ndel\n\n", 7), (b"1\n\n\n\n\n", 5)],
)
def test_split_request_rejects_trailing_bytes(data, offset):
    with pytest.raises(ValueError, match=f"trailing bytes after the request at offset {offset}"):
        split_request(data)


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
    with pytest.raises(ValueError, match=re.escape(expected)) as caught:
        for chunk in [stream[i : i + 1] for i in range(len(stream))] if bytewise else [stream]:
            reader.feed(chunk)
            while (request := reader.gets()) is not False:
                results.append(request)
        assert cut_short, "the reader accepted malformed data"
        reader.finish()
    assert results == [[b"set", b"k", b"v"]]
    if not cut_short:
        # The stream stays broken: later calls report the same fault.
        reader.feed(b"3\nset\n\n")
        with pytest.raises(ValueError) as again:
            reader.gets()
        assert str(again.value) == str(caught.value)


def test_reader_finish():
    reader = RequestReader()
    reader.finish()  # nothing fed at all
    reader.feed(b"3\nset\n\n3\ndel\n\n")
    assert reader.gets() == [b"set"]
    with pytest.raises(ValueError, match="request at offset 7 was not read"):
        reader.finish()
    assert reader.gets() == [b"del"]
    assert reader.gets() is False
    reader.finish()


def test_reader_drops_consumed_bytes():
    # Reading a long stream must not keep every byte ever fed.
    request = b"3\nset\n3\nkey\n5\nvalue\n\n"
    reader = RequestReader()
    for _ in range(2000):
        for i in range(0, len(request), 7):
            reader.feed(request[i : i + 7])
            while (got := reader.gets()) is not False:
                assert got == [b"set", b"key", b"value"]
        assert len(reader._buf) <= 4 * len(request)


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
