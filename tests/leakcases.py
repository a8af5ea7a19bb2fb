"""Call paths of ``encode_command``, shared by the leak and allocation-failure checks.

Every path of a call is one ``Case``: the positional tuple and keyword
dictionary it is made with, and the exception it must end in (None for a
call that returns a request). The objects are built once, here, so a
measured call creates nothing but what the module itself creates.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

from vorn.core.encode import encode_command


class Boom(Exception):
    """Raised by the user code below, so its failures are told apart."""


@dataclass(frozen=True)
class Case:
    id: str
    posargs: tuple
    kwds: dict | None = None
    raises: type[BaseException] | None = None

    def call(self) -> Callable[[], object]:
        """The bare call: returns the request or raises."""
        func, posargs, kwds = encode_command, self.posargs, self.kwds
        if kwds is None:
            return lambda: func(*posargs)
        return lambda: func(*posargs, **kwds)

    def quiet(self) -> Callable[[], None]:
        """The call with its expected exception swallowed, and no traceback kept."""
        call, expected = self.call(), self.raises
        if expected is None:

            def run() -> None:
                call()

            return run

        def run_failing() -> None:
            try:
                call()
            except expected:  # type: ignore[misc]
                pass

        return run_failing


# --- User types ---------------------------------------------------------------


class Int(int):
    pass


class IntStr(int):
    def __str__(self) -> str:
        return "int-" + int.__repr__(self)


class IntStrFails(int):
    def __str__(self) -> str:
        raise Boom("no text")


class Text(str):
    pass


class TextEncodes(str):
    def encode(self, *args: object, **kwargs: object) -> bytes:  # type: ignore[override]
        return b"custom:" + str.encode(self, "utf-8")


class TextEncodesNone(str):
    def encode(self, *args: object, **kwargs: object) -> None:  # type: ignore[override]
        return None


class TextEncodeFails(str):
    def encode(self, *args: object, **kwargs: object) -> bytes:  # type: ignore[override]
        raise Boom("no bytes")


class TextEncodesStr(str):
    def encode(self, *args: object, **kwargs: object) -> str:  # type: ignore[override]
        return "still text"


class TextEncodesBytearray(str):
    def encode(self, *args: object, **kwargs: object) -> bytearray:  # type: ignore[override]
        return bytearray(b"mutable")


class IntToText(int):
    """str() gives a str subclass, whose own encode is then used."""

    def __str__(self) -> str:
        return TextEncodes(int.__repr__(self))


class Bytes(bytes):
    pass


class Index:
    def __index__(self) -> int:
        return 7


class ExplodingKey(str):
    """A keyword equal in hash to its text whose comparison raises."""

    def __hash__(self) -> int:
        return str.__hash__(self)

    def __eq__(self, other: object) -> bool:
        raise Boom("no comparison")


# Keys and commands built at run time, so they are not the interned constants
# and the module has to compare their text.
DYN_COMMAND = "".join(["comm", "and"])
DYN_ARGS = "".join(["ar", "gs"])
DYN_DELETE = "".join(["del", "ete"])

BIG = 2**64 + 12345
HUGE_DIGITS = 10**4999  # 5000 digits, over the default limit of str()
LARGE = bytes(range(256)) * 4096  # 1 MiB, every byte value
MANY = tuple(f"k{i}" for i in range(30))
NON_ASCII = ("caf\xe9", "\xff" * 40, "\u20ac\u4e2d", "\ud7ff\ue000", "\U0001f600", "a\U0010ffff")
MIXED_MANY = tuple(
    [b"raw", "ascii", "\xe9t\xe9", "\u20ac", "\U0001f600", 0, -1, BIG, True, Int(3), Text("t"), TextEncodes("c")]
    * 3
)


def _args(n: int) -> tuple:
    return tuple(str(i) for i in range(n))


# --- Calls that return a request ---------------------------------------------

SUCCESS = [
    Case("empty-args", ("PING", ())),
    Case("bytes", ("SET", (b"key", b"\x00\n\xff"))),
    Case("empty-bytes", ("SET", (b"",))),
    Case("ascii", ("SET", ("key", "value"))),
    Case("empty-str", ("SET", ("",))),
    Case("latin1", ("SET", ("caf\xe9",))),
    Case("bmp", ("SET", ("\u20ac\u4e2d",))),
    Case("astral", ("SET", ("\U0001f600",))),
    Case("non-ascii-command", ("\xe9cho", ("x",))),
    Case("non-ascii-command-bmp", ("\u20acho", ("\U0001f600",))),
    Case("non-ascii-widths", ("SET", NON_ASCII)),
    Case("non-ascii-on-heap", ("\U0001f600", NON_ASCII * 3)),
    Case("utf8-length-edges", ("SET", ("\x7f\x80", "\u07ff\u0800", "\uffff\U00010000", "\U0010ffff"))),
    Case("int-small", ("INCRBY", (0, 7))),
    Case("int-negative", ("INCRBY", (-1, -9223372036854775808))),
    Case("int-64-bit-max", ("INCRBY", (9223372036854775807,))),
    Case("int-huge", ("INCRBY", (BIG, -(2**200)))),
    Case("bool", ("SET", (True, False))),
    Case("int-subclass", ("SET", (Int(5), Int(-(2**70))))),
    Case("int-subclass-own-str", ("SET", (IntStr(5),))),
    Case("int-subclass-str-subclass", ("SET", (IntToText(9),))),
    Case("str-subclass", ("SET", (Text("plain"), Text("\xe9")))),
    Case("str-subclass-own-encode", ("SET", (TextEncodes("k"),))),
    Case("delete-alias", ("delete", ("key",))),
    Case("delete-alias-not-interned", (DYN_DELETE, ("key",))),
    Case("args-by-keyword", ("GET",), {"args": ("key",)}),
    Case("both-by-keyword", (), {"command": "GET", "args": ("key",)}),
    Case("both-by-keyword-reversed", (), {"args": ("key",), "command": "GET"}),
    Case("keywords-not-interned", (), {DYN_ARGS: ("key",), DYN_COMMAND: "GET"}),
    Case("positional-empty-keywords", ("GET", ("key",)), {}),
    Case("inline-capacity", ("MSET", _args(23))),
    Case("scratch-heap", ("MSET", _args(24))),
    Case("many", ("MSET", MANY)),
    Case("many-mixed", ("MSET", MIXED_MANY)),
    Case("large-payload", ("SET", (b"k", LARGE))),
]

# --- Calls that fail ---------------------------------------------------------

FAILURE = [
    # binding
    Case("count-0", (), raises=TypeError),
    Case("count-1", ("GET",), raises=TypeError),
    Case("count-3", ("GET", (), 1), raises=TypeError),
    Case("count-3-with-keyword", ("GET", (), 1), {"args": ()}, raises=TypeError),
    Case("count-keyword-only-command", (), {"command": "GET"}, raises=TypeError),
    Case("count-keyword-only-args", (), {"args": ()}, raises=TypeError),
    Case("keyword-not-string", ("GET", ()), {1: 2}, raises=TypeError),
    Case("keyword-not-string-after-args", ("GET",), {"args": (), 1: 2}, raises=TypeError),
    Case("multiple-values", ("GET", ()), {"command": "x"}, raises=TypeError),
    Case("multiple-values-one-positional", ("GET",), {"args": (), "command": "x"}, raises=TypeError),
    Case("multiple-values-not-interned", ("GET",), {"args": (), DYN_COMMAND: "x"}, raises=TypeError),
    Case("unexpected-keyword", ("GET", ()), {"x": 1}, raises=TypeError),
    Case("unexpected-keyword-by-keyword", (), {"command": "GET", "args": (), "x": 1}, raises=TypeError),
    Case("keyword-comparison-fails", ("GET",), {ExplodingKey("args"): ()}, raises=Boom),
    # argument types
    Case("command-bytes", (b"GET", ()), raises=TypeError),
    Case("command-str-subclass", (Text("GET"), ()), raises=TypeError),
    Case("command-int", (1, ()), raises=TypeError),
    Case("args-list", ("GET", ["key"]), raises=TypeError),
    Case("args-tuple-subclass", ("GET", type("Tup", (tuple,), {})(("key",))), raises=TypeError),
    # refused items
    Case("item-float", ("SET", (1.5,)), raises=TypeError),
    Case("item-bytearray", ("SET", (bytearray(b"x"),)), raises=TypeError),
    Case("item-bytes-subclass", ("SET", (Bytes(b"x"),)), raises=TypeError),
    Case("item-index", ("SET", (Index(),)), raises=TypeError),
    Case("item-refused-after-owned", ("SET", ("\xe9", BIG, TextEncodes("c"), 1.5)), raises=TypeError),
    Case("item-refused-on-heap", ("MSET", MIXED_MANY + (1.5,)), raises=TypeError),
    # user code that fails, or returns the wrong thing
    Case("int-subclass-str-fails", ("SET", (IntStrFails(1),)), raises=Boom),
    Case("str-subclass-encode-fails", ("SET", ("\xe9", TextEncodeFails("x"))), raises=Boom),
    Case("encode-returns-str", ("SET", (TextEncodesStr("x"),)), raises=TypeError),
    Case("encode-returns-bytearray", ("SET", (TextEncodesBytearray("x"),)), raises=TypeError),
    # None
    Case("args-none", ("GET", None), raises=TypeError),
    Case("args-none-non-ascii-command", ("\xe9", None), raises=TypeError),
    Case("args-none-command-none", (None, None), raises=TypeError),
    Case("command-none", (None, ("key",)), raises=TypeError),
    Case("command-none-empty-args", (None, ()), raises=TypeError),
    Case("arg-none", ("SET", ("\xe9", None)), raises=TypeError),
    Case("arg-none-on-heap", ("MSET", MIXED_MANY + (None,)), raises=TypeError),
    Case("encode-returns-none", ("SET", (TextEncodesNone("x"),)), raises=TypeError),
    # text and integers that cannot be converted
    Case("lone-surrogate", ("SET", ("a\ud800",)), raises=UnicodeEncodeError),
    Case("lone-surrogate-command", ("\udfff", ()), raises=UnicodeEncodeError),
    Case("lone-surrogate-bmp", ("SET", ("\u20ac\ud800",)), raises=UnicodeEncodeError),
    Case("lone-surrogate-astral", ("SET", ("\U0001f600\udc00x",)), raises=UnicodeEncodeError),
    Case("lone-surrogate-after-owned", ("SET", ("\xe9", BIG, TextEncodes("c"), "\u20ac\udbff")), raises=UnicodeEncodeError),
    Case("lone-surrogate-on-heap", ("MSET", MIXED_MANY + ("\U0001f600\ud800",)), raises=UnicodeEncodeError),
    Case("lone-surrogate-str-subclass", ("SET", ("\xe9", Text("\ud800"))), raises=UnicodeEncodeError),
    Case("int-digit-limit", ("SET", ("\xe9", HUGE_DIGITS)), raises=ValueError),
]

ALL = SUCCESS + FAILURE

# --- Calls swept by allocation-failure injection -------------------------------

SWEEP = {
    "small": Case("small", ("SET", ("key", b"value"))),
    "mixed": Case("mixed", ("delete", (b"raw", "txt", -7, True, Int(3), Text("t")))),
    "many": Case("many", ("MSET", MANY)),
    "many-mixed": Case("many-mixed", ("MSET", MIXED_MANY)),
    "large": Case("large", ("SET", (b"k", LARGE))),
    # Not IntToText: under a failed allocation, CPython 3.11's own constructor
    # of str subclass instances trips an assertion of the debug build
    # (_PyUnicode_NONCOMPACT_DATA: data != NULL), whoever calls it.
    "user-encode": Case("user-encode", ("SET", (TextEncodes("k"), IntStr(4), Text("t")))),
    "huge-int": Case("huge-int", ("INCRBY", (BIG, -(2**200)))),
    "non-ascii": Case("non-ascii", ("\xe9cho", ("caf\xe9", "\u20ac", "\U0001f600"))),
    "non-ascii-on-heap": Case("non-ascii-on-heap", ("\U0001f600", NON_ASCII * 3)),
    # calls that must fail: their error, or MemoryError
    "lone-surrogate": Case("lone-surrogate", ("SET", ("\xe9", b"x", "\u20ac\ud800")), raises=UnicodeEncodeError),
    "lone-surrogate-after-owned": Case(
        "lone-surrogate-after-owned",
        ("MSET", MIXED_MANY + ("\U0001f600\udc00",)),
        raises=UnicodeEncodeError,
    ),
    "keywords": Case("keywords", (), {DYN_ARGS: ("key",), DYN_COMMAND: "GET"}),
}
