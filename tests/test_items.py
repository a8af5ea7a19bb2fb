"""Item conversion: integers, text, bytes and the refused kinds."""

import collections
import contextvars
import ctypes
import sys

import pytest

from tests import reference
from tests.conftest import Text, run_child
from vorn.core.encode import encode_command


def payload(item, entry=None):
    """The single argument's payload, read back from the request."""
    request = entry.encode("c", (item,)) if entry is not None else encode_command("c", (item,))
    head = b"1\nc\n"
    assert request.startswith(head) and request.endswith(b"\n\n")
    size, _, rest = request[len(head):].partition(b"\n")
    assert len(rest) == int(size) + 2
    return rest[: int(size)]


class IntStr(int):
    def __str__(self):
        return "x"


class IntRaises(int):
    def __str__(self):
        raise ZeroDivisionError("no text")


class Shout(str):
    def encode(self, *args, **kwargs):
        assert args == ("utf-8",) and kwargs == {}
        return str.encode(self.upper(), *args)


class TextSub(str):
    pass


class IntToTextSub(int):
    """An int whose str() is a str subclass with its own encode."""

    def __str__(self):
        return Shout("abc")


class MyBytes(bytes):
    pass


def encode_returning(value):
    return type("EncodeReturns", (str,), {"encode": lambda self, enc: value})("text")


class Indexable:
    def __index__(self):
        return 1

    def __int__(self):
        return 1


@pytest.mark.parametrize(
    ("item", "expected"),
    [
        # integers travel as the text str() gives them
        pytest.param(0, b"0", id="zero"),
        pytest.param(42, b"42", id="int"),
        pytest.param(-7, b"-7", id="negative"),
        pytest.param(2**63 - 1, b"9223372036854775807", id="int64-max"),
        pytest.param(-(2**63), b"-9223372036854775808", id="int64-min"),
        pytest.param(2**63, b"9223372036854775808", id="past-int64"),
        pytest.param(-(2**64) - 1, b"-18446744073709551617", id="past-uint64"),
        pytest.param(10**100, b"1" + b"0" * 100, id="huge"),
        pytest.param(True, b"True", id="true"),
        pytest.param(False, b"False", id="false"),
        pytest.param(IntStr(5), b"x", id="int-subclass-str"),
        pytest.param(IntToTextSub(1), b"ABC", id="int-str-gives-str-subclass"),
        # text is UTF-8
        pytest.param("", b"", id="empty-text"),
        pytest.param("key", b"key", id="ascii"),
        pytest.param("\u00e9", b"\xc3\xa9", id="latin-1"),
        pytest.param("\u20ac", b"\xe2\x82\xac", id="bmp"),
        pytest.param("\U0001f600", b"\xf0\x9f\x98\x80", id="astral"),
        # the edges of each UTF-8 length, in each storage width
        pytest.param("\x7f\x80\xff", b"\x7f\xc2\x80\xc3\xbf", id="latin-1-edges"),
        pytest.param("\u07ff\u0800", b"\xdf\xbf\xe0\xa0\x80", id="two-three-byte-edge"),
        pytest.param("\ud7ff\ue000\uffff", b"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", id="around-surrogates"),
        pytest.param("\x7f\u0100", b"\x7f\xc4\x80", id="bmp-with-ascii"),
        pytest.param("\uffff\U00010000", b"\xef\xbf\xbf\xf0\x90\x80\x80", id="three-four-byte-edge"),
        pytest.param("a\xe9\u0800\U0010ffff", b"a\xc3\xa9\xe0\xa0\x80\xf4\x8f\xbf\xbf", id="astral-max"),
        pytest.param("\xe9" * 1000, b"\xc3\xa9" * 1000, id="latin-1-long"),
        pytest.param(Text("sub"), b"sub", id="str-subclass"),
        pytest.param(Shout("hi"), b"HI", id="str-subclass-encode"),
        # bytes pass through
        pytest.param(b"", b"", id="empty-bytes"),
        pytest.param(b"\x00\xff\n", b"\x00\xff\n", id="bytes"),
    ],
)
def test_payload(entry, item, expected):
    assert payload(item, entry) == expected
    assert reference.convert(item) == expected


def object_call(func, args):
    """PyObject_Call(func, args, NULL), as C code calls a Python object."""
    import ctypes

    # kwargs is a plain pointer, so that None passes NULL and not Py_None
    prototype = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                                  ctypes.c_void_p)
    return prototype(("PyObject_Call", ctypes.pythonapi))(func, args, None)


@pytest.mark.parametrize("init_raises", [False, True])
def test_int_str_runs_what_the_interpreter_runs(init_raises):
    # Whether str(x) runs __init__ of the str subclass that x.__str__ returns
    # differs between interpreters (3.13's str has a vectorcall that skips it),
    # and in Python code even between call sites (3.12 specialises str(x));
    # the module must do what PyObject_Call(str, (x,)) does on this one.
    runs = []

    class Made(str):
        def __init__(self, *args):
            runs.append(args)
            if init_raises:
                raise KeyError("from __init__")

    class Number(int):
        def __str__(self):
            return str.__new__(Made, "n")  # made without running __init__

    def outcome(convert):
        try:
            result = convert(Number(1))
        except KeyError as exc:
            result = exc.args
        done = runs[:]
        runs.clear()
        return result, done

    expected = outcome(lambda item: object_call(str, (item,)).encode("utf-8"))
    assert outcome(payload) == expected


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("caf\u00e9 " * 50, id="latin-1"),
        pytest.param("\u20ac\u4e2d" * 50, id="bmp"),
        pytest.param("\U0001f600 x" * 50, id="astral"),
    ],
)
def test_non_ascii_text_keeps_no_utf8_copy(text):
    # written straight from the string's storage: no UTF-8 form is cached on
    # it (sys.getsizeof counts one), and the payload is its UTF-8
    size = sys.getsizeof(text)
    assert payload(text) == text.encode("utf-8")
    assert sys.getsizeof(text) == size


@pytest.mark.parametrize("text", ["caf\u00e9", "\u20ac\u4e2d", "\U0001f600\U0010ffff"])
def test_text_with_a_cached_utf8_form(text):
    # once the interpreter has cached a UTF-8 form on the string, the
    # storage beside it is still read exactly
    text = "".join([text, "!"])
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.argtypes = [ctypes.py_object]
    as_utf8.restype = ctypes.c_char_p
    assert as_utf8(text) == text.encode("utf-8")
    assert payload(text) == text.encode("utf-8")


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("a\ud800", id="latin-1-then-surrogate"),
        pytest.param("\udfff", id="alone"),
        pytest.param("\u20ac\udc80x", id="bmp"),
        pytest.param("\U0001f600\ud800x", id="astral"),
        pytest.param("\ud800\udc00", id="pair-stays-two"),
        pytest.param("\xe9" * 300 + "\ud800", id="late"),
    ],
)
def test_lone_surrogate_raises_the_encoders_own_error(entry, text):
    with pytest.raises(UnicodeEncodeError) as mine:
        entry.encode("c", (b"x", text))
    with pytest.raises(UnicodeEncodeError) as theirs:
        text.encode("utf-8")
    got, want = mine.value, theirs.value
    assert type(got) is type(want)
    assert str(got) == str(want)
    assert (got.encoding, got.start, got.end, got.reason) == (want.encoding, want.start, want.end, want.reason)
    assert got.object is text and got.args == want.args
    assert getattr(got, "__notes__", None) == entry.notes


def test_encode_looked_up_afresh_each_time():
    calls = []

    class Counting(str):
        def __getattribute__(self, name):
            calls.append(name)
            return str.__getattribute__(self, name)

    item = Counting("v")
    assert encode_command("c", (item, item)) == b"1\nc\n1\nv\n1\nv\n\n"
    assert calls == ["encode", "encode"]


def test_instance_encode_attribute_is_used():
    class Slot(str):
        pass

    item = Slot("v")
    item.encode = lambda enc: b"from-instance"
    assert payload(item) == b"from-instance"


def test_rebinding_builtin_str_changes_nothing():
    import builtins

    saved = builtins.str
    builtins.str = lambda x: "nope"
    try:
        request = encode_command("c", (IntStr(3), 12))
    finally:
        builtins.str = saved
    assert request == b"1\nc\n1\nx\n2\n12\n\n"


@pytest.mark.parametrize(
    ("item", "type_name"),
    [
        pytest.param(MyBytes(b"x"), "MyBytes", id="bytes-subclass"),
        pytest.param(bytearray(b"x"), "bytearray", id="bytearray"),
        pytest.param(memoryview(b"x"), "memoryview", id="memoryview"),
        pytest.param(1.0, "float", id="float"),
        pytest.param([b"x"], "list", id="list"),
        pytest.param((b"x",), "tuple", id="tuple"),
        pytest.param({}, "dict", id="dict"),
        pytest.param(Indexable(), "Indexable", id="index-not-int"),
        pytest.param(collections.OrderedDict(), "collections.OrderedDict", id="dotted-name"),
        pytest.param(1j, "complex", id="complex"),
        pytest.param(float("nan"), "float", id="nan"),
        pytest.param(set(), "set", id="set"),
        pytest.param(frozenset(), "frozenset", id="frozenset"),
        pytest.param(range(3), "range", id="range"),
        pytest.param(slice(1), "slice", id="slice"),
        pytest.param(object(), "object", id="object"),
        pytest.param(str, "type", id="the-str-type"),
        pytest.param(int, "type", id="the-int-type"),
        pytest.param(len, "builtin_function_or_method", id="builtin"),
        pytest.param(lambda: 0, "function", id="function"),
        pytest.param(NotImplemented, "NotImplementedType", id="not-implemented"),
        pytest.param(Ellipsis, "ellipsis", id="ellipsis"),
        pytest.param(iter(()), "tuple_iterator", id="iterator"),
        pytest.param(zip(), "zip", id="zip"),
        pytest.param(map(len, ()), "map", id="map"),
        pytest.param(contextvars.Context(), "_contextvars.Context", id="context"),
        pytest.param(ValueError("x"), "ValueError", id="exception"),
        pytest.param(sys, "module", id="module"),
        pytest.param(sys.flags, "sys.flags", id="struct-sequence"),
        pytest.param(__import__("decimal").Decimal(1), "decimal.Decimal", id="decimal"),
        pytest.param(__import__("fractions").Fraction(1, 2), "Fraction", id="fraction"),
        pytest.param(Text, "type", id="a-str-subclass-itself"),
        pytest.param(MyBytes, "type", id="a-bytes-subclass-itself"),
        pytest.param(type("Slots", (), {"__slots__": ()})(), "Slots", id="slots-class"),
        pytest.param(type("WithStr", (), {"__str__": lambda self: "s", "__bytes__": lambda self: b"b",
                                          "__index__": lambda self: 1})(), "WithStr", id="str-bytes-index"),
        pytest.param(ctypes.c_char_p(b"x"), "c_char_p", id="ctypes"),
        # what a str subclass's encode returns must be exact bytes or None
        pytest.param(encode_returning(bytearray(b"x")), "bytearray", id="encode-bytearray"),
        pytest.param(encode_returning("x"), "str", id="encode-str"),
        pytest.param(encode_returning(MyBytes(b"x")), "MyBytes", id="encode-bytes-subclass"),
    ],
)
def test_refused(entry, item, type_name):
    message = f"Expected bytes, got {type_name}"
    with pytest.raises(TypeError) as info:
        entry.encode("c", (item,))
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == entry.notes
    with pytest.raises(TypeError, match=f"^{message}$"):
        reference.convert(item)


@pytest.mark.parametrize(
    ("name", "shown"),
    [
        pytest.param("N" * 300, "N" * 200, id="ascii"),
        # the 200th byte is the first of a two-byte character
        pytest.param("a" + "\xe9" * 150, "a" + "\xe9" * 99 + ("\ufffd" if reference.FORMAT_CUT_REPLACED else ""),
                     id="character-cut-in-two"),
    ],
)
def test_long_type_name_is_cut_to_200_bytes(name, shown):
    item = type(name, (), {})()
    with pytest.raises(TypeError) as info:
        encode_command("c", (item,))
    assert str(info.value) == "Expected bytes, got " + shown
    with pytest.raises(TypeError) as theirs:
        reference.convert(item)
    assert str(theirs.value) == str(info.value)


@pytest.mark.parametrize(
    ("item", "error", "match"),
    [
        pytest.param(IntRaises(1), ZeroDivisionError, "^no text", id="str-raises"),
        pytest.param("\ud800", UnicodeEncodeError, "surrogates not allowed", id="lone-surrogate"),
        pytest.param(Text("a\udfff"), UnicodeEncodeError, "surrogates not allowed", id="surrogate-subclass"),
        pytest.param(10**5000, ValueError, "limit", id="digit-limit"),
    ],
)
def test_conversion_errors_pass_through(entry, item, error, match):
    with pytest.raises(error, match=match) as mine:
        entry.encode("c", (item,))
    with pytest.raises(error) as theirs:
        reference.convert(item)
    assert str(mine.value) == str(theirs.value)
    assert getattr(mine.value, "__notes__", None) == entry.notes


def test_uncallable_encode_raises_interpreter_type_error():
    item = type("NotCallable", (str,), {"encode": 5})("v")
    with pytest.raises(TypeError, match="^'int' object is not callable$"):
        encode_command("c", (item,))


def test_encode_returning_none_fails_as_len_none():
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        encode_command("c", (encode_returning(None),))


def test_exact_bytes_item_is_not_copied_until_written():
    data = b"shared"
    before = sys.getrefcount(data)
    encode_command("c", (data,))
    assert sys.getrefcount(data) == before




def test_exact_items_follow_a_patched_str_encode():
    # Once str's type has changed, exact str, int and bool items look encode
    # up afresh like every other text; bytes and subclasses are unaffected.
    # In a child: the fast paths stay off for the rest of its life.
    child = run_child(module="tests.scripts.patched_str", timeout=60)
    lines = child.stdout.splitlines()
    assert lines == [
        repr(["set", "abc", "caf\xe9", "\U0001f600", "7", "-9223372036854775808",
              str(2**70), "True", "False", "t"]),
        "True 10",
        "object of type 'NoneType' has no len()",
        "True",
    ]




@pytest.mark.parametrize(
    ("patch", "expected"),
    [
        pytest.param("function", repr(b"13\n<the command>\n5\n<abc>\n7\n<caf\xc3\xa9>\n3\n<7>\n6\n<True>\n3\nraw\n\n"),
                     id="function"),
        pytest.param("bytes-method",
                     repr(("TypeError", "descriptor 'decode' for 'bytes' objects doesn't apply to a 'str' object")),
                     id="bytes-method"),
        pytest.param("context-method",
                     repr(("TypeError", "descriptor 'copy' for '_contextvars.Context' objects doesn't apply "
                           "to a 'str' object")),
                     id="context-method"),
    ],
)
def test_str_patched_before_the_module_executes(patch, expected):
    # Executed while str's encode is not its own, the module records no
    # version tag: exact items take the general path, even at a moment the
    # type carries no tag at all.
    child = run_child(module="tests.scripts.patched_first", args=[patch], timeout=60)
    assert child.stdout.splitlines() == [expected, "True 0"]


@pytest.mark.parametrize("count", [1, 20], ids=["on-the-stack", "on-the-heap"])
def test_false_and_true_on_every_path(entry, count):
    assert entry.encode("c", (False, True) * count) == b"1\nc\n" + b"5\nFalse\n4\nTrue\n" * count + b"\n"
