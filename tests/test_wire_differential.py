"""The native reader against the pure-Python reference, on random streams.

Valid streams of random requests, and the same streams damaged (bytes changed,
inserted or deleted, the end cut off), are fed in random pieces of random
buffer types to both readers, with random limits; both must give the same
log: the same requests at the same steps, or the same exception and message.
"""

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import vorn.core.wire as native
from tests import wire_reference as reference
from tests.conftest import examples
from tests.wire_drive import cut, drive, encode, split

# Payloads that look like the format itself are the interesting ones.
payloads = st.one_of(
    st.binary(max_size=40),
    st.sampled_from([b"", b"\n", b"0", b"0\n", b"\n\n", b"3\nset\n", b"12", b"x" * 300]),
)
requests = st.lists(st.lists(payloads, min_size=1, max_size=5), min_size=1, max_size=5)
limits = st.fixed_dictionaries(
    {},
    optional={
        "max_payload": st.one_of(st.none(), st.integers(0, 400)),
        "max_blocks": st.one_of(st.none(), st.integers(0, 6)),
    },
)
buffer_types = st.sampled_from([bytes, bytearray, memoryview])

# One change to a stream: (kind, position, bytes); positions wrap around.
edits = st.tuples(
    st.sampled_from(["replace", "insert", "delete", "truncate"]),
    st.integers(0, 10_000),
    st.one_of(
        st.binary(min_size=1, max_size=3),
        st.sampled_from([b"\n", b"0", b"9", b"99999999999999999999", b"1" * 19, b"\n\n"]),
    ),
)


def damage(stream: bytes, changes) -> bytes:
    data = bytearray(stream)
    for kind, position, chunk in changes:
        at = position % (len(data) + 1)
        if kind == "replace":
            data[at : at + len(chunk)] = chunk
        elif kind == "insert":
            data[at:at] = chunk
        elif kind == "delete":
            del data[at : at + len(chunk)]
        else:
            del data[at:]
    return bytes(data)


def compare(stream, data, limit):
    cuts = data.draw(st.lists(st.integers(0, len(stream)), max_size=10), label="cuts")
    kinds = data.draw(st.lists(buffer_types, min_size=1, max_size=4), label="buffer types")
    iterated = data.draw(st.sets(st.integers(0, 10), max_size=4), label="iterated chunks")
    chunks = cut(stream, cuts)
    typed = [kinds[i % len(kinds)](c) for i, c in enumerate(chunks)]
    want = drive(reference, typed, limit, iterated.__contains__)
    got = drive(native, typed, limit, iterated.__contains__)
    assert got == want
    assert split(native, stream, limit) == split(reference, stream, limit)


fuzz_settings = settings(
    max_examples=examples(300), deadline=None, suppress_health_check=[HealthCheck.too_slow]
)


@fuzz_settings
@given(requests, limits, st.data())
def test_valid_streams(batch, limit, data):
    stream = encode(batch)
    compare(stream, data, limit)
    reader = native.RequestReader()
    reader.feed(stream)
    assert list(reader) == batch  # not merely alike: right


@fuzz_settings
@given(requests, st.lists(edits, min_size=1, max_size=4), limits, st.data())
def test_damaged_streams(batch, changes, limit, data):
    compare(damage(encode(batch), changes), data, limit)


@fuzz_settings
@given(st.binary(max_size=60), limits, st.data())
def test_arbitrary_bytes(stream, limit, data):
    compare(stream, data, limit)


@pytest.mark.parametrize(
    "stream",
    [
        pytest.param(b"", id="empty"),
        pytest.param(b"3\nset\n\n", id="one"),
        pytest.param(b"3\nset\n\n3\ndel\n\n1\nx", id="two-and-a-cut"),
        pytest.param(b"3\nset\n\n3\nde\nX\n", id="malformed-second"),
        pytest.param(b"9999999999999999999\nabc", id="largest-length"),
        pytest.param(b"1\n\n\n\n\n", id="no-blocks-after-one"),
    ],
)
def test_every_cut_of_small_streams(stream):
    # Each single cut point, and every byte on its own.
    for at in range(len(stream) + 1):
        chunks = cut(stream, [at])
        assert drive(native, chunks, {}) == drive(reference, chunks, {}), at
    bytewise = [stream[i : i + 1] for i in range(len(stream))]
    assert drive(native, bytewise, {}) == drive(reference, bytewise, {})
