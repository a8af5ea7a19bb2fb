"""The plain pure-Python encoder: convert each item, then one join.

Timed with --lean-reference: the cost of the request format itself, without
the argument binding and type tests that tests/reference.py also models.
It handles the inputs the benchmarks use; tests/reference.py is the full model.
"""
from __future__ import annotations


def _payload(item: int | str | bytes) -> bytes:
    if type(item) is bytes:
        return item
    if isinstance(item, int):
        item = str(item)
    return item.encode("utf-8")  # type: ignore[union-attr]


def encode_command(command: str, args: tuple[int | str | bytes, ...]) -> bytes:
    if command == "delete":
        command = "del"
    items = [_payload(command), *map(_payload, args)]
    return b"".join(b"%d\n%s\n" % (len(x), x) for x in items) + b"\n"
