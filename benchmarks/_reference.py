"""Pure-Python encoder of one request, used when tests/reference.py is absent.

Same output as vorn.core.encode.encode_command: one block per item
(size in decimal, line feed, payload, line feed), then a final line feed.
"""
from __future__ import annotations

from typing import Any


def _payload(item: Any) -> bytes:
    if type(item) is bytes:
        return item
    if isinstance(item, str):
        data = item.encode("utf-8")
        if data is not None and type(data) is not bytes:
            raise TypeError(f"Expected bytes, got {type(data).__name__}")
        return data
    if isinstance(item, int):
        return str(item).encode("utf-8")
    if item is None:
        return item  # rejected below by len(None)
    raise TypeError(f"Expected bytes, got {type(item).__name__}")


def encode_command(command: str | None, args: tuple | None) -> bytes:
    if command is not None and type(command) is not str:
        raise TypeError(f"Expected str, got {type(command).__name__}")
    if args is not None and type(args) is not tuple:
        raise TypeError(f"Expected tuple, got {type(args).__name__}")
    items = [_payload(command)]
    if items[0] == b"delete":
        items[0] = b"del"
    if args is None:
        raise TypeError("'NoneType' object is not iterable")
    items += [_payload(arg) for arg in args]
    return b"".join(b"%d\n%s\n" % (len(x), x) for x in items) + b"\n"
