"""Call paths of ``encode_command`` and of the reader, shared by the leak and
allocation-failure checks.

Every path of an ``encode_command`` call is one ``Case``: the positional tuple
and keyword dictionary it is made with, and the exception it must end in
(None for a call that returns a request). Every path of the reader is one
``WireCase``: a stream fed in given pieces, read and finished, whose errors
are part of its result. The objects are built once, here, so a measured call
creates nothing but what the module itself creates.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import vorn.core.wire
from tests import reference, wire_reference
from tests.usertypes import Boom, Int, Text, TextEncodeFails, TextEncodes
from vorn.core.encode import encode_command
from vorn.core.pipeline import encode_parts, encode_pipeline


@dataclass(frozen=True)
class Case:
    id: str
    posargs: tuple
    kwds: dict | None = None
    raises: type[BaseException] | None = None
    pipeline: bool = False  # encode_pipeline(*posargs) rather than encode_command
    parts: bool = False  # encode_parts(*posargs, **kwds)

    def call(self) -> Callable[[], object]:
        """The bare call: returns the request or raises."""
        func = encode_parts if self.parts else encode_pipeline if self.pipeline else encode_command
        posargs, kwds = self.posargs, self.kwds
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

    def expected(self) -> object:
        """What the reference returns for this call."""
        if self.parts:
            return reference.parts(*self.posargs, **(self.kwds or {}))
        if self.pipeline:
            return reference.pipeline(*self.posargs)
        return reference.call(self.posargs, self.kwds)


# --- User types ---------------------------------------------------------------


class IntStr(int):
    def __str__(self) -> str:
        return "int-" + int.__repr__(self)


class IntStrFails(int):
    def __str__(self) -> str:
        raise Boom("no text")


class TextEncodesNone(str):
    def encode(self, *args: object, **kwargs: object) -> None:  # type: ignore[override]
        return None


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

# --- Pipelines ------------------------------------------------------------------


class Unpacks(tuple):
    """A pair whose own __iter__ gives a fresh args tuple."""

    def __iter__(self):  # type: ignore[override]
        return iter((tuple.__getitem__(self, 0), (tuple.__getitem__(self, 1), b"more")))


class UnpackFails(tuple):
    def __iter__(self):  # type: ignore[override]
        raise Boom("no items")


PAIRS = [("SET", ("key", b"value")), ("delete", (b"raw", "t\xe9t", -7, True, Int(3), Text("t"))),
         ("MSET", MANY)]

PIPELINE = [
    Case("pipeline-empty", ([],), pipeline=True),
    Case("pipeline-list", (PAIRS,), pipeline=True),
    Case("pipeline-tuple", (tuple(PAIRS),), pipeline=True),
    Case("pipeline-many", ([("MSET", MIXED_MANY)] * 20,), pipeline=True),
    Case("pipeline-not-iterable", (5,), raises=TypeError, pipeline=True),
    Case("pipeline-not-a-pair", (PAIRS + [["GET", ()]],), raises=TypeError, pipeline=True),
    Case("pipeline-tuple-of-three", (PAIRS + [("GET", (), 1)],), raises=TypeError, pipeline=True),
    Case("pipeline-refused-item", (PAIRS + [("SET", ("k", 1.5))],), raises=TypeError, pipeline=True),
    Case("pipeline-args-list", (PAIRS + [("SET", ["k"])],), raises=TypeError, pipeline=True),
    Case("pipeline-none-payload", (PAIRS + [("SET", (None,))],), raises=TypeError, pipeline=True),
    Case("pipeline-user-code-fails", ([("SET", (TextEncodeFails("x"),))],), raises=Boom,
         pipeline=True),
    Case("pipeline-unpacked", ([Unpacks(("SET", "t\xe9t%d" % i)) for i in range(6)],), pipeline=True),
    Case("pipeline-unpack-fails", (PAIRS + [UnpackFails(("GET", ()))],), raises=Boom, pipeline=True),
    Case("pipeline-unpacked-then-fails", ([Unpacks(("SET", "k")), ("SET", (1.5,))],), raises=TypeError,
         pipeline=True),
]

# Pipelines as parts: large bytes passed whole, around joined parts.
LARGE_PAIRS = PAIRS + [("SET", ("big", LARGE)), ("MSET", (LARGE, "x", LARGE, b"y" * 20))]

PARTS = [
    Case("parts-empty", ([],), parts=True),
    Case("parts-nothing-large", (PAIRS,), parts=True),
    Case("parts-large", (LARGE_PAIRS,), parts=True),
    Case("parts-tuple-cutoff-0", (tuple(LARGE_PAIRS),), {"cutoff": 0}, parts=True),
    Case("parts-many", ([("MSET", MIXED_MANY), ("SET", ("k", LARGE))] * 20,), parts=True),
    Case("parts-cutoff-not-an-integer", (LARGE_PAIRS,), {"cutoff": 1.5}, raises=TypeError, parts=True),
    Case("parts-cutoff-negative", (LARGE_PAIRS,), {"cutoff": -1}, raises=ValueError, parts=True),
    Case("parts-unexpected-keyword", (LARGE_PAIRS,), {"limit": 1}, raises=TypeError, parts=True),
    Case("parts-not-a-pair", (LARGE_PAIRS + [["GET", ()]],), raises=TypeError, parts=True),
    Case("parts-refused-item", (LARGE_PAIRS + [("SET", ("k", 1.5))],), raises=TypeError, parts=True),
    Case("parts-none-payload", (LARGE_PAIRS + [("SET", (None,))],), raises=TypeError, parts=True),
    Case("parts-user-code-fails", (LARGE_PAIRS + [("SET", (TextEncodeFails("x"),))],), raises=Boom,
         parts=True),
]

ALL = SUCCESS + FAILURE + PIPELINE + PARTS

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
    # A tuple, taken as it is: when copying a list fails, CPython 3.11's
    # debug build counts references that list(pairs) alone also keeps.
    "pipeline": Case("pipeline", (tuple(PAIRS) + (("MSET", MIXED_MANY),),), pipeline=True),
    # A list, of more pairs than the snapshot holds in place: its items held,
    # then the tuple made, which may fail.
    "pipeline-list": Case("pipeline-list", (PAIRS * 6 + [("MSET", MIXED_MANY)],), pipeline=True),
    "pipeline-unpacked": Case("pipeline-unpacked", (tuple(Unpacks(("SET", "t\xe9t%d" % i)) for i in range(6)),),
                              pipeline=True),
    "parts": Case("parts", (tuple(LARGE_PAIRS) + (("MSET", MIXED_MANY),) * 3 + (Unpacks(("SET", LARGE)),),),
                  {"cutoff": 20}, parts=True),
}



# --- Reader paths --------------------------------------------------------------


ANSWERS = (ValueError, TypeError, BufferError)


def failure_still_armed(probe: int = 10_000) -> bool:
    """Whether the allocation failure that ``_testcapi.set_nomemory`` armed is
    still to come: these allocations meet it. Called after a call, before the
    hooks are removed, True means the call made fewer allocations than that."""
    try:
        for _ in range(probe):
            bytearray(8)
    except MemoryError:
        return True
    return False


def run_reader(
    module: Any,
    chunks: tuple,
    limits: dict,
    split: bool = False,
    arm: Callable[[int], bool] | None = None,
    disarm: Callable[[], None] | None = None,
    failures: list | None = None,
    finish_first: bool = False,
) -> list:
    """Feeds the chunks, reading every complete request after each one (by
    gets(), iteration and gets_with_offsets() in turn), then finishes;
    or, with ``split``, split_request of the first chunk. Returns the log:
    each request, and each ValueError, TypeError or BufferError as its type
    and message, which ends the run.

    Reader calls are numbered from 0 as they are made. If ``arm(number)``
    returns True, it has armed an allocation failure: the call runs, then
    ``disarm()``; a call that ran out of memory is noted in ``failures`` and
    made again, unarmed: a failed allocation must leave the reader as it was.

    With ``finish_first``, every chunk is fed before anything is read, and
    finish() comes first: its fault is logged, and the reads that follow
    must report it again."""
    log: list = []
    number = 0

    def call(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        # The reader's C function is called from here, with no Python frame
        # between: under a failed allocation, CPython 3.11 may lose an
        # exception on its way out of a Python frame, whoever raised it.
        nonlocal number
        armed = arm is not None and arm(number)
        number += 1
        if not armed:
            return fn(*args, **kwargs)
        try:
            return fn(*args, **kwargs)
        except MemoryError:
            failures.append(number - 1)  # type: ignore[union-attr]
        finally:
            disarm()  # type: ignore[misc]
        return fn(*args, **kwargs)

    try:
        if split:
            return [call(module.split_request, chunks[0], **limits)]
        reader = call(module.RequestReader, **limits)
        if finish_first:
            for chunk in chunks:
                call(reader.feed, chunk)
            try:
                call(reader.finish)
            except ANSWERS as exc:
                log.append((type(exc).__name__, str(exc)))
            chunks = (b"",) * 3  # then each way of reading in turn
        for index, chunk in enumerate(chunks):
            call(reader.feed, chunk)
            read = [(reader.gets,), (next, reader, False), (reader.gets_with_offsets,)][index % 3]
            while (request := call(*read)) is not False:
                log.append(request)
        call(reader.finish)
    except ANSWERS as exc:
        log.append((type(exc).__name__, str(exc)))
    return log


@dataclass(frozen=True)
class WireCase:
    id: str
    chunks: tuple
    limits: dict = field(default_factory=dict)
    split: bool = False  # split_request of chunks[0], not a reader
    finish_first: bool = False  # finish() before any read (see run_reader)

    def _run(self, module: Any) -> list:
        return run_reader(module, self.chunks, self.limits, self.split, finish_first=self.finish_first)

    def call(self) -> Callable[[], object]:
        return lambda: self._run(vorn.core.wire)

    def quiet(self) -> Callable[[], None]:
        call = self.call()

        def run() -> None:
            call()

        return run

    def expected(self) -> object:
        return self._run(wire_reference)


REQUESTS = b"3\nset\n3\nkey\n5\nvalue\n\n3\nget\n3\nkey\n\n"
MANY_BLOCKS = b"4\nmset\n" + b"".join(b"2\nk%d\n" % (i % 10) for i in range(40)) + b"\n"
BIG_PAYLOAD = b"3\nset\n%d\n%s\n\n" % (len(LARGE), LARGE)


def _pieces(data: bytes, size: int, kinds: tuple = (bytes, bytearray, memoryview)) -> tuple:
    return tuple(kinds[(i // size) % len(kinds)](data[i : i + size]) for i in range(0, len(data), size))


WIRE_SUCCESS = [
    WireCase("split", (REQUESTS[:21],), split=True),
    WireCase("split-limits", (REQUESTS[:21],), {"max_payload": 5, "max_blocks": 3}, split=True),
    WireCase("split-bytearray", (bytearray(REQUESTS[:21]),), split=True),
    WireCase("split-large", (BIG_PAYLOAD,), split=True),
    WireCase("held-bytes", (REQUESTS,)),
    WireCase("buffer", (bytearray(REQUESTS), memoryview(REQUESTS))),
    WireCase("bytewise", tuple(REQUESTS[i : i + 1] for i in range(len(REQUESTS)))),
    WireCase("bytewise-buffer", tuple(bytearray(REQUESTS[i : i + 1]) for i in range(len(REQUESTS)))),
    WireCase("pieces", _pieces(REQUESTS * 20, 7)),
    WireCase("large-in-pieces", _pieces(BIG_PAYLOAD, 100_000)),
    WireCase("large-in-pieces-limit", _pieces(BIG_PAYLOAD, 100_000), {"max_payload": len(LARGE)}),
    WireCase("large-whole", (BIG_PAYLOAD,)),
    WireCase("empty", (b"",)),
    WireCase("offsets", (REQUESTS, REQUESTS, REQUESTS * 3)),
    # past the inline array of payloads, which grows and is then kept
    WireCase("many-blocks", (MANY_BLOCKS[:150], MANY_BLOCKS[150:], MANY_BLOCKS)),
]

WIRE_FAILURE = [
    # the format, whole and in pieces
    WireCase("split-malformed", (b"3\nset\n01\na\n\n",), split=True),
    WireCase("split-truncated", (b"3\nset\n5\nab",), split=True),
    WireCase("split-trailing", (REQUESTS,), split=True),
    WireCase("no-blocks", (REQUESTS + b"\n",)),
    WireCase("not-a-digit", (REQUESTS + b"x",)),
    WireCase("leading-zero", (REQUESTS + b"0", b"1\n")),
    WireCase("too-many-digits", (REQUESTS + b"1" * 10, b"1" * 10)),
    WireCase("not-a-line-feed", (REQUESTS + b"3\nsetX",)),
    WireCase("fault-raised-again", (REQUESTS + b"x", b"more", b"3\nset\n\n")),
    # a stream cut short: with its payload in the buffer, or filled in advance
    WireCase("truncated-length", (REQUESTS + b"12",)),
    WireCase("truncated-in-buffer", (REQUESTS + b"2000000\n", b"abc")),
    WireCase("truncated-filled", (REQUESTS + b"20\n", b"abc")),
    WireCase("truncated-filled-whole", (REQUESTS + b"3\n", b"abc")),
    WireCase("not-read", (REQUESTS[:27], REQUESTS[27:] + REQUESTS)),
    # the fault is found by finish(), before any read
    WireCase("finish-fault", (b"3\nset\n5\nabcdeadmin\n\n3\ndel\n1\n*\n\n",), finish_first=True),
    WireCase("finish-truncated", (REQUESTS + b"3\nset\n20\nabc",), finish_first=True),
    WireCase("finish-not-read", (REQUESTS,), finish_first=True),
    # limits
    WireCase("max-payload", (REQUESTS,), {"max_payload": 4}),
    WireCase("max-blocks", (REQUESTS,), {"max_blocks": 2}),
    WireCase("split-max-payload", (REQUESTS[:21],), {"max_payload": 4}, split=True),
    WireCase("limit-negative", (REQUESTS,), {"max_blocks": -1}),
    WireCase("limit-float", (REQUESTS,), {"max_payload": 1.5}),
    # data that is not a contiguous buffer
    WireCase("feed-str", ("3\nset\n\n",)),
    WireCase("feed-strided", (memoryview(REQUESTS)[::2],)),
    WireCase("split-str", ("3\nset\n\n",), split=True),
]

WIRE_ALL = WIRE_SUCCESS + WIRE_FAILURE

# Reader paths swept by failing each allocation of each reader call in turn
# (tests/test_nomemory.py): the small ones of each kind, the reader's own
# errors included. (Not a TypeError of the interpreter's buffer protocol: if
# memory runs out while it formats its message, it raises with none.)
WIRE_SWEEP = {
    c.id: c
    for c in WIRE_ALL
    if c.id
    in {
        "split", "split-large", "split-malformed", "split-truncated", "held-bytes", "buffer",
        "bytewise", "large-in-pieces", "large-in-pieces-limit", "no-blocks", "leading-zero",
        "fault-raised-again", "truncated-in-buffer", "truncated-filled", "not-read", "max-blocks",
        "offsets", "many-blocks", "finish-fault", "finish-truncated", "finish-not-read",
    }
}
