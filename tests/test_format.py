"""The request bytes: blocks, length fields and the terminator."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests import reference
from tests.conftest import examples
from vorn.core.encode import encode_command


@pytest.mark.parametrize(
    ("command", "args", "expected"),
    [
        # the worked example: del, key and an empty payload
        pytest.param("del", ("key", b""), b"3\ndel\n3\nkey\n0\n\n\n", id="worked-example"),
        pytest.param("delete", ("key", b"", 7, True), b"3\ndel\n3\nkey\n0\n\n1\n7\n4\nTrue\n\n", id="readme"),
        # the shortest request: one empty block and the terminator
        pytest.param("", (), b"0\n\n\n", id="shortest"),
        pytest.param("get", (b"",), b"3\nget\n0\n\n\n", id="empty-arg"),
        pytest.param("x", (b"", b"y"), b"1\nx\n0\n\n1\ny\n\n", id="empty-between"),
        # length fields: one, two and three digits, never a leading zero
        pytest.param("a", (b"x" * 9,), b"1\na\n9\n" + b"x" * 9 + b"\n\n", id="len-9"),
        pytest.param("a", (b"x" * 10,), b"1\na\n10\n" + b"x" * 10 + b"\n\n", id="len-10"),
        pytest.param("a", (b"x" * 100,), b"1\na\n100\n" + b"x" * 100 + b"\n\n", id="len-100"),
        # payloads are not escaped: line feeds, NUL and high bytes stand as they are
        pytest.param("a", (b"a\nb",), b"1\na\n3\na\nb\n\n", id="line-feed"),
        pytest.param("a", (b"\n\n",), b"1\na\n2\n\n\n\n\n", id="only-line-feeds"),
        pytest.param("a", (bytes(range(256)),), b"1\na\n256\n" + bytes(range(256)) + b"\n\n", id="all-bytes"),
        # lengths count bytes, not characters
        pytest.param("a", ("\u00e9",), b"1\na\n2\n\xc3\xa9\n\n", id="two-byte-char"),
        pytest.param("\u20ac", (), b"3\n\xe2\x82\xac\n\n", id="non-ascii-command"),
    ],
)
def test_request_bytes(command, args, expected):
    assert encode_command(command, args) == expected


def test_result_is_exact_bytes_and_new():
    payload = b"payload"
    request = encode_command("set", (payload,))
    assert type(request) is bytes
    assert request is not encode_command("set", (payload,))


@pytest.mark.parametrize("count", [0, 1, 23, 24, 25, 1000])
def test_block_count(count):
    # around the inline capacity and well past it
    args = tuple(str(i) for i in range(count))
    request = encode_command("mset", args)
    assert request == reference.encode_command("mset", args)
    assert request.endswith(b"\n\n")


def test_large_payload():
    payload = bytes(range(256)) * 4096 * 4
    request = encode_command("set", (b"k", payload))
    assert request == b"3\nset\n1\nk\n%d\n%s\n\n" % (len(payload), payload)


items = st.one_of(
    st.binary(max_size=40),
    st.text(max_size=20),
    st.integers(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.booleans(),
)


@settings(max_examples=examples(400), deadline=None)
@given(command=st.text(max_size=12) | st.sampled_from(["delete", "del", "Delete"]),
       args=st.lists(items, max_size=40).map(tuple))
def test_agrees_with_reference(command, args):
    assert encode_command(command, args) == reference.encode_command(command, args)
