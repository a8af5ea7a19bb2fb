"""Type tests, the alias and the order in which failures are reported."""

import collections

import pytest

from tests.conftest import Recording, Text

Point = collections.namedtuple("Point", "x y")
NOT_ITERABLE = "'NoneType' object is not iterable"
NO_LEN = "object of type 'NoneType' has no len()"


class Broken(int):
    def __str__(self):
        raise KeyError("broken")


def bad_type(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize(
    ("command", "args", "error", "message"),
    [
        # command is tested first, and args is then not looked at
        pytest.param(Text("get"), (), TypeError, bad_type("command", "str", "Text"), id="command-subclass"),
        pytest.param(b"get", (), TypeError, bad_type("command", "str", "bytes"), id="command-bytes"),
        pytest.param(1, (), TypeError, bad_type("command", "str", "int"), id="command-int"),
        pytest.param(1, [], TypeError, bad_type("command", "str", "int"), id="both-wrong"),
        pytest.param("get", ["k"], TypeError, bad_type("args", "tuple", "list"), id="args-list"),
        pytest.param("get", Point(1, 2), TypeError, bad_type("args", "tuple", "Point"), id="args-namedtuple"),
        pytest.param("get", "k", TypeError, bad_type("args", "tuple", "str"), id="args-str"),
        # the command is converted before args is refused for being None
        pytest.param("get", None, TypeError, NOT_ITERABLE, id="args-none"),
        pytest.param(None, None, TypeError, NOT_ITERABLE, id="both-none"),
        pytest.param("\ud800", None, UnicodeEncodeError, None, id="command-fails-before-args-none"),
        # every conversion finishes before a None payload is refused
        pytest.param(None, ("k",), TypeError, NO_LEN, id="command-none"),
        pytest.param("get", (None,), TypeError, NO_LEN, id="arg-none"),
        pytest.param(None, ("k", 1.5), TypeError, "Expected bytes, got float", id="conversion-beats-none"),
        pytest.param("get", (None, Broken(1)), KeyError, None, id="later-error-beats-none"),
        # the first failing argument ends the call
        pytest.param("get", (1.5, bytearray()), TypeError, "Expected bytes, got float", id="first-refusal"),
    ],
)
def test_failure(entry, command, args, error, message):
    with pytest.raises(error) as mine:
        entry.encode(command, args)
    with pytest.raises(error) as theirs:
        entry.expected(command, args)
    assert str(mine.value) == str(theirs.value)
    assert getattr(mine.value, "__notes__", None) == getattr(theirs.value, "__notes__", None) == entry.notes
    if message is not None:
        assert str(mine.value) == message


def test_no_argument_converted_after_a_failure(entry, recording):
    with pytest.raises(TypeError):
        entry.encode("c", (Recording("a"), 1.5, Recording("b")))
    assert recording == ["a"]


def test_command_failure_leaves_args_unread(entry, recording):
    with pytest.raises(UnicodeEncodeError):
        entry.encode("\udc80", (Recording("a"),))
    assert recording == []


@pytest.mark.parametrize(
    ("command", "first_block"),
    [
        pytest.param("delete", b"3\ndel\n", id="literal"),
        pytest.param("".join(["del", "ete"]), b"3\ndel\n", id="built-at-run-time"),
        pytest.param("Delete", b"6\nDelete\n", id="case-differs"),
        pytest.param("delete ", b"7\ndelete \n", id="blank-added"),
        pytest.param("del", b"3\ndel\n", id="del-itself"),
        pytest.param("delet\u00e9", b"7\ndelet\xc3\xa9\n", id="latin-1-lookalike"),
        # six 2-byte characters whose first six storage bytes spell "delete"
        pytest.param("\u6564\u656c\u6574abc", b"12\n\xe6\x95\xa4\xe6\x95\xac\xe6\x95\xb4abc\n",
                     id="wide-storage-spells-delete"),
    ],
)
def test_delete_alias(entry, command, first_block):
    assert entry.encode(command, ()) == first_block + b"\n"


def test_alias_applies_to_command_only(entry):
    assert entry.encode("delete", ("delete",)) == b"3\ndel\n6\ndelete\n\n"
