"""A plain-Python model of ``vorn.core.wire``, the reader of requests.

A request is one or more blocks followed by a line feed.  A block is the
payload's size in ASCII decimal (no sign, no leading zeros), a line feed, the
payload bytes and a line feed.

``split_request`` takes exactly one complete request; ``RequestReader`` takes
a stream of requests arriving in pieces.  Both raise ``ValueError`` for
malformed input, naming what is wrong and the byte offset where it is, with
the native module's messages, so that tests and the fuzzer can compare the
two.  It keeps the whole unread stream in one buffer and parses it again from
the start of the current request on every call: simple, and slow.
"""

from __future__ import annotations

import operator
import re
import sys
from typing import Any, Literal

__all__ = ["ProtocolError", "RequestReader", "split_request"]

_LF = 0x0A
# A length longer than this cannot describe a payload anyone could send, and
# capping it keeps a stream that never ends its length line from growing
# without bound while we wait.
_MAX_DIGITS = 19
_LENGTH = re.compile(rb"(0|[1-9][0-9]{0,%d})\n" % (_MAX_DIGITS - 1))


class ProtocolError(ValueError):
    """A fault in the stream; ``offset`` is the stream offset its message names first."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.offset = int(re.search(r"offset (\d+)", message)[1])  # type: ignore[index]


def _is_digit(byte: int) -> bool:
    return 0x30 <= byte <= 0x39


class _Limits:
    """``max_payload`` and ``max_blocks``: None or an integer of at least 0."""

    def __init__(self, max_payload: Any, max_blocks: Any) -> None:
        self.payload = self._convert(max_payload, "max_payload")
        self.blocks = self._convert(max_blocks, "max_blocks")

    @staticmethod
    def _convert(value: Any, name: str) -> int | None:
        if value is None:
            return None
        if not hasattr(type(value), "__index__"):
            raise TypeError(f"{name} must be an integer or None, not {type(value).__name__}")
        n = operator.index(value)
        if n < 0:
            raise ValueError(f"{name} must not be negative")
        # as large as any size there can be: the same as no limit
        return None if n >= sys.maxsize else n

    def check(self, size: int, blocks: int, at: int) -> None:
        """Raise if a block of ``size`` bytes after ``blocks`` others is too much."""
        if self.blocks is not None and blocks >= self.blocks:
            raise ProtocolError(f"block {blocks + 1} at offset {at} is beyond max_blocks ({self.blocks})")
        if self.payload is not None and size > self.payload:
            raise ProtocolError(f"length {size} at offset {at} is above max_payload ({self.payload})")


def _contiguous(data: Any) -> memoryview:
    """A view of ``data``'s bytes, refused as the buffer protocol refuses it."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object is required, not '{type(data).__name__}'") from None
    if not view.c_contiguous:
        raise BufferError("memoryview: underlying buffer is not C-contiguous")
    return view.cast("B") if view.ndim != 1 or view.format != "B" else view


def _next_block(
    buf: bytes | bytearray | memoryview,
    pos: int,
    base: int,
    final: bool,
    blocks: int,
    limits: _Limits,
) -> tuple[bytes | None, int] | None:
    """Parse what starts at ``buf[pos]``: a block, or the request's last line feed.

    Returns ``(payload, next_pos)`` for a block, ``(None, next_pos)`` for the
    final line feed, or None when more bytes are needed.  With ``final`` set
    the data is known to be all there is, so running out is an error instead.
    ``base`` is the stream offset of ``buf[0]``, used in messages only;
    ``blocks`` is the number of blocks of the request before this one.
    """
    have_blocks = blocks > 0
    end = len(buf)
    if pos >= end:
        if final:
            raise ProtocolError(f"incomplete request: the data ends at offset {base + end}")
        return None
    first = buf[pos]
    if first == _LF:
        if not have_blocks:
            raise ProtocolError(
                f"request has no blocks: line feed at offset {base + pos} "
                "where the first length should start"
            )
        return None, pos + 1

    m = _LENGTH.match(buf, pos)
    if m is None:
        # Find out what is wrong, or whether the length line is just not
        # complete yet.
        i = pos
        while i < end and i - pos <= _MAX_DIGITS and _is_digit(buf[i]):
            i += 1
        ndigits = i - pos
        if ndigits == 0:
            if have_blocks:
                raise ProtocolError(
                    f"expected a digit or the request's final line feed at offset {base + pos}"
                )
            raise ProtocolError(f"expected a digit at offset {base + pos}")
        if first == 0x30 and ndigits > 1:
            raise ProtocolError(f"leading zero in length at offset {base + pos}")
        if ndigits > _MAX_DIGITS:
            raise ProtocolError(
                f"length at offset {base + pos} has more than {_MAX_DIGITS} digits"
            )
        if i == end:
            if final:
                raise ProtocolError(f"incomplete request: the data ends at offset {base + end}")
            return None
        raise ProtocolError(f"expected a digit or a line feed at offset {base + i}")

    size = int(m[1])
    limits.check(size, blocks, base + pos)
    start = m.end()
    stop = start + size
    if stop >= end:
        if not final:
            return None
        if stop > end:
            raise ProtocolError(
                f"length {size} at offset {base + pos} runs past the end of the data"
            )
        raise ProtocolError(f"incomplete request: the data ends at offset {base + end}")
    if buf[stop] != _LF:
        raise ProtocolError(f"expected a line feed at offset {base + stop}")
    return bytes(buf[start:stop]), stop + 1


def split_request(data: Any, *, max_payload: Any = None, max_blocks: Any = None) -> list[bytes]:
    """Return the payloads of ``data``, which must be exactly one complete request."""
    limits = _Limits(max_payload, max_blocks)
    buf = _contiguous(data)
    payloads: list[bytes] = []
    pos = 0
    while True:
        block = _next_block(buf, pos, 0, True, len(payloads), limits)
        assert block is not None  # with final=True running out raises instead
        payload, pos = block
        if payload is None:
            break
        payloads.append(payload)
    if pos != len(buf):
        raise ProtocolError(f"trailing bytes after the request at offset {pos}")
    return payloads


class RequestReader:
    """Incremental reader for a stream of requests.

    ``feed`` bytes as they arrive, split anywhere; ``gets`` returns the next
    complete request's payloads, or False until enough bytes are there.
    Offsets in error messages count from the start of the stream.  Once a
    stream turned out malformed, every later ``gets`` raises the same error.
    """

    def __init__(self, *, max_payload: Any = None, max_blocks: Any = None) -> None:
        self._limits = _Limits(max_payload, max_blocks)
        self._buf = bytearray()
        self._base = 0  # stream offset of self._buf[0]
        self._pos = 0  # where parsing resumes; bytes before it are consumed
        self._request_start = 0  # stream offset of the request being read
        self._payloads: list[bytes] = []
        self._offsets: list[int] = []  # the stream offset of each payload's block
        self._error: str | None = None

    def feed(self, data: Any) -> None:
        """Append bytes to the stream."""
        view = _contiguous(data)
        # Drop consumed bytes once they are at least half the buffer, so each
        # byte is moved a bounded number of times.
        if self._pos and 2 * self._pos >= len(self._buf):
            del self._buf[: self._pos]
            self._base += self._pos
            self._pos = 0
        self._buf += view

    def gets(self) -> list[bytes] | Literal[False]:
        """Return the next request's payloads, or False if it is not complete yet."""
        located = self.gets_with_offsets()
        return located if located is False else located[2]

    def gets_with_offsets(self) -> tuple[int, list[int], list[bytes]] | Literal[False]:
        """Like gets(), with the stream offsets of the request and of its blocks."""
        if self._error is not None:
            raise ProtocolError(self._error)
        try:
            while True:
                at = self._base + self._pos
                block = _next_block(
                    self._buf, self._pos, self._base, False, len(self._payloads), self._limits
                )
                if block is None:
                    return False
                payload, self._pos = block
                if payload is None:
                    located = (self._request_start, self._offsets, self._payloads)
                    self._payloads, self._offsets = [], []
                    self._request_start = self._base + self._pos
                    return located
                self._payloads.append(payload)
                self._offsets.append(at)
        except ProtocolError as exc:
            self._error = str(exc)
            raise

    def finish(self) -> None:
        """Declare the end of the stream.

        Raises ValueError if bytes are left that ``gets`` has not returned:
        an incomplete request (with the message ``split_request`` would give
        for it) or a complete one that was never read.
        """
        if self._error is not None:
            raise ProtocolError(self._error)
        if self._pos == len(self._buf) and not self._payloads:
            return
        pos = self._pos
        blocks = len(self._payloads)
        while True:
            block = _next_block(self._buf, pos, self._base, True, blocks, self._limits)
            assert block is not None
            payload, pos = block
            if payload is None:
                raise ProtocolError(
                    f"the request at offset {self._request_start} was not read "
                    "before the end of the stream"
                )
            blocks += 1

    def __iter__(self) -> RequestReader:
        return self

    def __next__(self) -> list[bytes]:
        request = self.gets()
        if request is False:
            raise StopIteration
        return request
