"""Drive a request reader through a stream and record what it does.

The same steps run on ``vorn.core.wire`` and on ``wire_reference`` give two
logs that must be equal: the same requests in the same order, or the same
exception type and message at the same step. The differential tests and
``fuzz/fuzz_wire.py`` share this.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

# Exceptions that are answers to compare; anything else propagates.
ANSWERS = (ValueError, TypeError, BufferError)


def outcome(fn: Callable[[], Any]) -> tuple:
    try:
        result = fn()
    except ANSWERS as exc:
        return ("raised", type(exc).__name__, str(exc), getattr(exc, "offset", None))
    if isinstance(result, list):
        # a request: exactly a list of exact bytes
        return ("returned", [(type(p), p) for p in result])
    if isinstance(result, tuple):
        # a request with its offsets: exact ints and a list of exact bytes
        at, offsets, payloads = result
        return ("located", type(at), at, type(offsets), [(type(o), o) for o in offsets], outcome(lambda: payloads))
    return ("returned", result)


def drive(
    module: Any,
    chunks: Sequence[Any],
    limits: dict[str, Any],
    iterate: Callable[[int], bool] = lambda i: False,
) -> list:
    """Feed the chunks one by one; after each, read every complete request,
    by iteration where ``iterate(index)`` says so, by ``gets_with_offsets()``
    after every third chunk and by ``gets()`` otherwise.
    Then ``finish()``, and once more ``gets()`` and ``finish()``: a finish that
    raised leaves the stream as it was."""
    try:
        reader = module.RequestReader(**limits)
    except ANSWERS as exc:
        return [("new", type(exc), str(exc))]
    log: list = []
    for index, chunk in enumerate(chunks):
        log.append(("feed", outcome(lambda: reader.feed(chunk))))
        if iterate(index):
            got: list = []

            def drain() -> None:
                for request in reader:
                    got.append([(type(p), p) for p in request])

            log.append(("iterate", outcome(drain), got))
            continue
        gets = reader.gets_with_offsets if index % 3 == 2 else reader.gets
        while True:
            step = outcome(gets)
            log.append(("gets", step))
            if step[0] == "raised" or step[1] is False:
                break
    log.append(("finish", outcome(reader.finish)))
    log.append(("gets", outcome(reader.gets)))
    log.append(("finish", outcome(reader.finish)))
    return log


def split(module: Any, data: Any, limits: dict[str, Any]) -> tuple:
    return outcome(lambda: module.split_request(data, **limits))


def cut(stream: bytes, cuts: Sequence[int]) -> list[bytes]:
    """The stream split at the given offsets (any order, clamped)."""
    bounds = sorted({0, len(stream), *(min(max(c, 0), len(stream)) for c in cuts)})
    return [stream[a:b] for a, b in zip(bounds, bounds[1:])]


def encode(requests: Sequence[Sequence[bytes]]) -> bytes:
    """The stream of these requests, written by hand from the format."""
    return b"".join(b"".join(b"%d\n%s\n" % (len(p), p) for p in r) + b"\n" for r in requests)
