"""Requests whose items are all bytes, str, bools and small ints, and those
where another kind of item turns up among them, encode as the reference does."""

import ctypes
import sys

import pytest

from tests import reference
from vorn.core.encode import encode_command


class Text(str):
    def __str__(self):
        return "sub"


# Every count of digits and both signs, and the ends of the 64-bit range.
NUMBERS = [0, -1, 2**63 - 1, -(2**63)] + [s * (10**k + d) for k in range(1, 19) for s in (1, -1) for d in (-1, 0)]

# Items that are not all plain: each is placed first, in the middle and last.
OTHERS = [
    pytest.param("caf\u00e9", id="non-ascii"),
    pytest.param("\U0001f600", id="4-byte-text"),
    pytest.param(2**63, id="past-int64"),
    pytest.param(-(2**64), id="past-int64-negative"),
    pytest.param(True, id="bool"),
    pytest.param(Text("x"), id="str-subclass"),
    pytest.param(bytearray(b"x"), id="refused"),
    pytest.param(None, id="none"),
]

PLAIN = (b"", b"b" * 17, "", "k" * 10, 7, -123456789, "v" * 200, b"\n")


def outcome(command, args):
    try:
        return encode_command(command, args)
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        return type(exc), str(exc)


def expected(command, args):
    try:
        return reference.encode_command(command, args)
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)


@pytest.mark.parametrize("command", ["get", "delete", "", "x" * 12, "x" * 3000, "\u00e9" * 1500])
def test_plain_items(command):
    args = PLAIN + tuple(NUMBERS)
    assert encode_command(command, args) == reference.encode_command(command, args)
    assert encode_command(command, ()) == reference.encode_command(command, ())


@pytest.mark.parametrize("other", OTHERS)
@pytest.mark.parametrize("where", [0, 3, len(PLAIN)])
def test_other_item_among_plain_ones(other, where):
    args = PLAIN[:where] + (other,) + PLAIN[where:]
    assert outcome("set", args) == expected("set", args)


# Short ASCII texts of each length are written a word at a time while the
# result has a word's room left: each is placed alone, first, last and in a
# run, so that some are written near the end of the result.
@pytest.mark.parametrize("size", range(9))
def test_short_texts(size):
    text = "abcdefgh"[:size]
    for command, args in [(text, ()), ("c", (text,)), (text, ("k",)), ("c", ("k", text)), ("c", (text,) * 5)]:
        assert encode_command(command, args) == reference.encode_command(command, args)


@pytest.mark.parametrize("command", ["caf\u00e9", None, Text("set")])
def test_command_that_is_not_plain(command):
    args = PLAIN
    assert outcome(command, args) == expected(command, args)


# Texts in every storage width, each made distinct by its position.
WIDE = ("caf\u00e9", "\u20ac", "\U0001f600", "\u043a\u043b\u044e\u0447")


# A plain request keeps the UTF-8 sizes of a few non-ASCII texts, the command
# among them, for its second pass; one of more takes the general path.
@pytest.mark.parametrize("count", [1, 3, 4, 5, 9])
@pytest.mark.parametrize("command", ["set", "s\u00e9t"])
def test_non_ascii_texts(command, count):
    args = tuple(WIDE[i % 4] * (i + 1) for i in range(count)) + PLAIN
    assert outcome(command, args) == expected(command, args)


@pytest.mark.parametrize("where", [0, 2, 5])
def test_lone_surrogate_among_texts(where):
    args = WIDE + (b"b", 7)
    args = args[:where] + ("x\ud800",) + args[where:]
    assert outcome("set", args) == expected("set", args)


# The first pass writes the blocks of a plain request into a scratch of
# 2 KiB as it sizes them, while they fit; the items from the first that does
# not are sized and written after it. Each kind of item is put at every
# offset around the end of that room, with more items after it.
ENDS = [
    pytest.param("abc", id="short-text"),
    pytest.param("k" * 200, id="text"),
    pytest.param(b"b" * 256, id="bytes"),
    pytest.param(b"b" * 257, id="long-bytes"),
    pytest.param(12345678, id="int"),
    pytest.param(-99999999, id="int-nine-characters"),
    pytest.param(-(2**63), id="int-long"),
    pytest.param(False, id="bool"),
    pytest.param(True, id="true"),
    pytest.param("\u00e9" * 128, id="latin-1"),
    pytest.param("\u00e9" * 129, id="long-latin-1"),
    pytest.param("\u0436" * 86, id="ucs2"),
    pytest.param("\U0001f600" * 64, id="ucs4"),
]


@pytest.mark.parametrize("item", ENDS)
def test_item_where_the_scratch_ends(item):
    for size in range(120, 200):
        args = (b"f" * 200,) * 9 + (b"f" * size, item, "tail", -7, True, "\u00e9t\u00e9")
        assert encode_command("mset", args) == reference.encode_command("mset", args)


def stored_bytes(data):
    """The bytes object's storage, with the byte past its end, which holds the
    NUL that C code reading the object relies on."""
    return ctypes.string_at(id(data) + sys.getsizeof(b"") - 1, len(data) + 1)


# Short texts are written a word at a time while the result has a word's
# room left, in the scratch and past it (after a long payload): the last
# word may end at the result's last byte, never past it.
@pytest.mark.parametrize("head", [(), (b"x" * 300,)], ids=["scratch", "past-the-scratch"])
def test_result_keeps_its_nul(head):
    for first in range(7):
        for second in range(7):
            args = head + ("abcdef"[:first], "ghijkl"[:second])
            request = encode_command("c", args)
            assert stored_bytes(request) == reference.encode_command("c", args) + b"\0"
