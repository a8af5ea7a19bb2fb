"""A plain-Python reader of requests, written from the format alone.

The format:

    request := block+ LF
    block   := length LF payload LF      (payload: exactly `length` bytes)
    length  := "0" | [1-9][0-9]{0,18}    (ASCII decimal, at most 19 digits)

A reader raises ``ProtocolError`` (a ``ValueError``) at the first byte that
cannot continue a request, with the stream offset of the fault as its
``offset`` attribute; a fault of a length (a leading zero, too many digits, a
limit) is at the offset of its length line.  A stream that is declared ended
inside a request is cut short: "runs past" inside a payload, "incomplete"
anywhere else.  ``max_payload`` bounds each length and ``max_blocks`` the
blocks of a request, each checked once the length line is whole.

This module knows nothing of how the native reader is built: it keeps the
bytes of the request not yet returned and reads them again from its start on
every call, one byte at a time.  Simple, slow, and meant to be obviously
right.
"""

from __future__ import annotations

import operator
from typing import Any, Literal

__all__ = ["ProtocolError", "RequestReader", "split_request"]

LF = 0x0A
MAX_DIGITS = 19


class ProtocolError(ValueError):
    def __init__(self, message: str, offset: int) -> None:
        super().__init__(message)
        self.offset = offset


class _NeedMore(Exception):
    """The bytes end inside a request that may go on."""


def _limit(value: Any, name: str) -> int | None:
    if value is None:
        return None
    if not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an integer or None, not {type(value).__name__}")
    n = operator.index(value)
    if n < 0:
        raise ValueError(f"{name} must not be negative")
    return n


def _contiguous(data: Any) -> memoryview:
    """A view of ``data``'s bytes, refused as the buffer protocol refuses it."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object is required, not '{type(data).__name__}'") from None
    if not view.c_contiguous:
        raise BufferError("memoryview: underlying buffer is not C-contiguous")
    return view.cast("B") if view.ndim != 1 or view.format != "B" else view


class _Request:
    """One read of the request that starts at ``data[0]``, stream offset ``at``."""

    def __init__(self, data: bytes, at: int, ended: bool, max_payload: int | None, max_blocks: int | None):
        self.data, self.at, self.ended = data, at, ended
        self.max_payload, self.max_blocks = max_payload, max_blocks
        self.i = 0

    def fault(self, message: str, offset: int) -> ProtocolError:
        return ProtocolError(message.format(offset=offset), offset)

    def byte(self, inside_payload: tuple[int, int] | None = None) -> int:
        """The next byte; at the end of the bytes, wait or (if ended) fail."""
        if self.i < len(self.data):
            return self.data[self.i]
        if not self.ended:
            raise _NeedMore
        if inside_payload is not None:
            size, line = inside_payload
            raise self.fault(f"length {size} at offset {{offset}} runs past the end of the data", line)
        raise self.fault("incomplete request: the data ends at offset {offset}", self.at + self.i)

    def length(self, line: int) -> int:
        digits = ""
        while True:
            c = self.byte()
            if c == LF:
                return int(digits)
            if not 0x30 <= c <= 0x39:
                raise self.fault("expected a digit or a line feed at offset {offset}", self.at + self.i)
            if digits == "0":
                raise self.fault("leading zero in length at offset {offset}", line)
            if len(digits) == MAX_DIGITS:
                raise self.fault(f"length at offset {{offset}} has more than {MAX_DIGITS} digits", line)
            digits += chr(c)
            self.i += 1

    def read(self) -> tuple[list[bytes], list[int], int]:
        """(payloads, their length lines' offsets, bytes read), or raise."""
        payloads: list[bytes] = []
        lines: list[int] = []
        while True:
            c = self.byte()
            if c == LF:
                if not payloads:
                    raise self.fault(
                        "request has no blocks: line feed at offset {offset} where the first length should start",
                        self.at + self.i,
                    )
                return payloads, lines, self.i + 1
            if not 0x30 <= c <= 0x39:
                wanted = "a digit or the request's final line feed" if payloads else "a digit"
                raise self.fault(f"expected {wanted} at offset {{offset}}", self.at + self.i)
            line = self.at + self.i
            size = self.length(line)
            self.i += 1  # the length line's LF
            if self.max_blocks is not None and len(payloads) >= self.max_blocks:
                raise self.fault(
                    f"block {len(payloads) + 1} at offset {{offset}} is beyond max_blocks ({self.max_blocks})", line
                )
            if self.max_payload is not None and size > self.max_payload:
                raise self.fault(f"length {size} at offset {{offset}} is above max_payload ({self.max_payload})", line)
            payload = self.data[self.i : self.i + size]
            self.i += len(payload)
            if len(payload) < size:
                self.byte(inside_payload=(size, line))  # waits or fails
            if self.byte() != LF:
                raise self.fault("expected a line feed at offset {offset}", self.at + self.i)
            self.i += 1
            payloads.append(bytes(payload))
            lines.append(line)


def split_request(data: Any, *, max_payload: Any = None, max_blocks: Any = None) -> list[bytes]:
    """Return the payloads of ``data``, which must be exactly one complete request."""
    limits = _limit(max_payload, "max_payload"), _limit(max_blocks, "max_blocks")
    raw = bytes(_contiguous(data))
    payloads, _, used = _Request(raw, 0, True, *limits).read()
    if used != len(raw):
        raise ProtocolError(f"trailing bytes after the request at offset {used}", used)
    return payloads


class RequestReader:
    """Incremental reader for a stream of requests (see the module's text)."""

    def __init__(self, *, max_payload: Any = None, max_blocks: Any = None) -> None:
        self._limits = _limit(max_payload, "max_payload"), _limit(max_blocks, "max_blocks")
        self._kept = bytearray()  # the bytes of the request not returned yet
        self._at = 0  # the stream offset of self._kept[0]
        self._fault: tuple[str, int] | None = None

    def _raise_fault(self) -> None:
        if self._fault is not None:
            raise ProtocolError(*self._fault)

    def _read(self, ended: bool) -> tuple[list[bytes], list[int], int] | None:
        try:
            return _Request(bytes(self._kept), self._at, ended, *self._limits).read()
        except _NeedMore:
            return None
        except ProtocolError as exc:
            self._fault = (str(exc), exc.offset)
            self._kept = bytearray()  # nothing of a broken stream is kept
            raise

    def feed(self, data: Any) -> None:
        view = _contiguous(data)
        if self._fault is None:
            self._kept += view

    def gets_with_offsets(self) -> tuple[int, list[int], list[bytes]] | Literal[False]:
        self._raise_fault()
        read = self._read(ended=False)
        if read is None:
            return False
        payloads, lines, used = read
        at = self._at
        del self._kept[:used]
        self._at += used
        return at, lines, payloads

    def gets(self) -> list[bytes] | Literal[False]:
        located = self.gets_with_offsets()
        return located if located is False else located[2]

    def finish(self) -> None:
        self._raise_fault()
        if self._kept and self._read(ended=True) is not None:
            raise ProtocolError(f"the request at offset {self._at} was not read before the end of the stream", self._at)

    def __iter__(self) -> RequestReader:
        return self

    def __next__(self) -> list[bytes]:
        request = self.gets()
        if request is False:
            raise StopIteration
        return request
