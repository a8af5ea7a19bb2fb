"""A plain-Python model of ``vorn.core.encode.encode_command``.

It follows the module's rules step by step, messages included, so tests and
the fuzzer can compare the two: the same bytes, or the same exception type
and message. ``call(posargs, kwds)`` models a call with any positional tuple
and keyword dictionary; ``encode_command(command, args)`` the ordinary call.
"""

from __future__ import annotations

import ctypes
import operator
import sys
from typing import Any

NAMES = ("command", "args")
_MISSING = object()


def tp_name(tp: type) -> str:
    """The name the interpreter records for a type, as its messages show it.

    Read from the type object itself: a heap type made by C code from a spec
    (such as ``decimal.Decimal`` from 3.13 on) records its dotted name there
    while its ``__name__`` is the last part only.
    """
    offset = 3 * ctypes.sizeof(ctypes.c_void_p)  # after the refcount, type and size
    raw = ctypes.c_char_p.from_address(id(tp) + offset).value
    assert raw is not None
    return raw.decode("utf-8", "surrogateescape")


# A "%.200s" in PyErr_Format that cuts a character's UTF-8 in two writes
# U+FFFD for the part kept up to 3.13, and drops it from 3.14.
FORMAT_CUT_REPLACED = sys.version_info < (3, 14)


def cut(text: str, limit: int = 200) -> str:
    """Text cut to ``limit`` UTF-8 bytes, as a ``%.200s`` format cuts it."""
    kept = text.encode("utf-8", "surrogatepass")[:limit]
    return kept.decode("utf-8", "replace" if FORMAT_CUT_REPLACED else "ignore")


def _count_error(given: int) -> TypeError:
    return TypeError(
        f"encode_command() takes exactly 2 positional arguments ({given} given)"
    )


def _same_name(name: str, key: str) -> bool:
    return name is key or (str.__len__(name) == str.__len__(key) and name == str.__str__(key))


def bind(posargs: tuple, kwds: dict | None) -> tuple[Any, Any]:
    given = len(posargs)
    if kwds is None:
        if given != 2:
            raise _count_error(given)
        return posargs[0], posargs[1]
    if given > 2:
        raise _count_error(given)
    values = list(posargs) + [_MISSING] * (2 - given)
    remaining = len(kwds)
    for i in range(given, 2):
        value = dict.get(kwds, NAMES[i], _MISSING)
        if value is _MISSING:
            raise _count_error(i)
        values[i] = value
        remaining -= 1
    if remaining > 0:
        for key, value in dict.items(kwds):
            unfilled = range(given, 2)
            match = next((i for i in unfilled if NAMES[i] is key), None)
            if match is None:
                if not issubclass(type(key), str):
                    raise TypeError("encode_command() keywords must be strings")
                match = next((i for i in unfilled if _same_name(NAMES[i], key)), None)
            if match is not None:
                values[match] = value
                continue
            text = str.__str__(key)
            if any(_same_name(NAMES[i], key) for i in range(given)):
                raise TypeError(
                    f"encode_command() got multiple values for keyword argument '{text}'"
                )
            raise TypeError(f"encode_command() got an unexpected keyword argument '{text}'")
    return values[0], values[1]


def _expected_bytes(obj: object) -> TypeError:
    return TypeError(f"Expected bytes, got {cut(tp_name(type(obj)))}")


def convert(item: object) -> bytes | None:
    """One item as its payload: exact bytes, or None."""
    if issubclass(type(item), int):
        item = str(item)
    if issubclass(type(item), str):
        result = getattr(item, "encode")("utf-8")
        if type(result) is bytes or result is None:
            return result
        raise _expected_bytes(result)
    if type(item) is bytes or item is None:
        return item  # type: ignore[return-value]
    raise _expected_bytes(item)


def _check_type(name: str, value: object, expected: type) -> None:
    if value is not None and type(value) is not expected:
        raise TypeError(
            f"Argument '{name}' has incorrect type "
            f"(expected {expected.__name__}, got {cut(tp_name(type(value)))})"
        )


def converted(posargs: tuple, kwds: dict | None = None) -> list[tuple[object, bytes | None]]:
    """Each item of a call (the command after the alias, then the arguments)
    with its payload, converted in order."""
    command, args = bind(posargs, kwds)
    _check_type("command", command, str)
    _check_type("args", args, tuple)
    if command is not None and command == "delete":
        command = "del"
    items = [(command, convert(command))]
    if args is None:
        raise TypeError("'NoneType' object is not iterable")
    items.extend((arg, convert(arg)) for arg in args)
    return items


def call(posargs: tuple, kwds: dict | None = None) -> bytes:
    items = converted(posargs, kwds)
    return b"".join(b"%d\n%s\n" % (len(x), x) for _, x in items) + b"\n"  # type: ignore[arg-type]


def encode_command(command: str | None, args: tuple | None) -> bytes:
    return call((command, args))


def each_pair(commands: object, encode: Any) -> list:
    """encode((command, args)) of every pair, as the pipeline checks and notes them."""
    pairs = tuple(commands)  # type: ignore[call-overload]
    requests = []
    for index, pair in enumerate(pairs):
        if not isinstance(pair, tuple):
            raise TypeError(
                f"pipeline element {index} must be a (command, args) tuple, "
                f"not {cut(tp_name(type(pair)))}"
            )
        try:
            # a subclass with an __iter__ of its own is unpacked through it
            items = pair if type(pair).__iter__ is tuple.__iter__ else tuple(pair)
        except Exception as exc:
            exc.add_note(f"while encoding pipeline element {index}")
            raise
        if tuple.__len__(items) != 2:
            count = tuple.__len__(items)
            raise TypeError(
                f"pipeline element {index} must be a (command, args) pair, "
                f"not a tuple of {count} item{'' if count == 1 else 's'}"
            )
        try:
            requests.append(encode((tuple.__getitem__(items, 0), tuple.__getitem__(items, 1))))
        except Exception as exc:
            exc.add_note(f"while encoding pipeline element {index}")
            raise
    return requests


def pipeline(commands: object) -> bytes:
    """A model of ``vorn.core.pipeline.encode_pipeline``."""
    return b"".join(each_pair(commands, call))


DEFAULT_CUTOFF = 8192


def parts(commands: object, /, **kwds: Any) -> list[bytes]:
    """A model of ``vorn.core.pipeline.encode_parts``."""
    for key in kwds:
        if key != "cutoff":
            raise TypeError(f"encode_parts() got an unexpected keyword argument '{key}'")
    cutoff = kwds.get("cutoff", DEFAULT_CUTOFF)
    if not hasattr(type(cutoff), "__index__"):
        raise TypeError(f"cutoff must be an integer, not {cut(tp_name(type(cutoff)))}")
    if operator.index(cutoff) < 0:
        raise ValueError("cutoff must not be negative")

    def blocks(posargs: tuple) -> list[tuple[object, bytes]]:
        items = converted(posargs)
        for _, x in items:
            len(x)  # type: ignore[arg-type]  # None is refused before the next pair converts
        return items  # type: ignore[return-value]

    done: list[bytes] = []
    joined = bytearray()
    for request in each_pair(commands, blocks):
        for item, payload in request:
            joined += b"%d\n" % len(payload)
            if type(item) is bytes and len(item) >= cutoff:
                done += [bytes(joined), item]
                joined = bytearray(b"\n")
            else:
                joined += payload + b"\n"
        joined += b"\n"
    return [*done, bytes(joined)]
