"""send_parts for objects that send through a sendmsg() method of their own.

vorn.send_parts (native, vorn.core.send) runs its loop on the descriptor of a
socket that uses the socket type's own sendmsg(); anything else with a
sendmsg() method (an SSL socket, a wrapper, a test's fake) comes here.
"""

from __future__ import annotations

import os
import time
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from typing_extensions import Buffer

try:
    _IOV_MAX = os.sysconf("SC_IOV_MAX")
except (AttributeError, OSError, ValueError):
    _IOV_MAX = -1
if _IOV_MAX <= 0:
    _IOV_MAX = 16  # the least that POSIX allows


def _bytes_view(part: Buffer) -> memoryview:
    view = memoryview(part)
    if not view.c_contiguous:
        view.release()
        raise BufferError("memoryview: underlying buffer is not C-contiguous")
    return view.cast("B")


def _deadline(sock: Any) -> float | None:
    gettimeout = getattr(sock, "gettimeout", None)
    timeout = gettimeout() if gettimeout is not None else None
    return time.monotonic() + timeout if timeout else None


def send_generic(sock: Any, parts: tuple[Buffer, ...]) -> None:
    """Send every byte of `parts`, in order, with `sock.sendmsg()`.

    `parts` is the caller's snapshot. Each part's buffer is held (a
    memoryview) until the call ends, so a part resized meanwhile raises
    BufferError, and sendmsg() is given views of those buffers alone. Only
    tuples and local names hold them: sendmsg() is user code, and may find
    and change any list it can reach. A result that is not an int from 1 to
    the bytes offered is refused. If `sock` has a timeout, it bounds the whole
    call.
    """
    views = tuple(map(_bytes_view, parts))
    done = memoryview(b"")  # what is left of a part wholly sent
    try:
        deadline = _deadline(sock)
        start, count = 0, len(views)
        head = views[0] if views else done  # what is left of views[start]
        while True:
            while start < count and not head:
                start += 1
                head = views[start] if start < count else done
            if start == count:
                return
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError("timed out")
            batch = (head, *views[start + 1:start + _IOV_MAX])
            offered = sum(map(len, batch))
            sent = sock.sendmsg(batch)
            if type(sent) is not int:
                raise TypeError(f"sendmsg() returned {type(sent).__name__}, not int")
            if not 0 < sent <= offered:
                raise OSError(f"sendmsg() returned {sent} for {offered} bytes offered "
                              f"(it must be from 1 to {offered})")
            while sent and sent >= len(head):
                sent -= len(head)
                start += 1
                head = views[start] if start < count else done
            if sent:
                head = head[sent:]
    finally:
        # A traceback keeps this frame: let go of the buffers now.
        batch = views = ()
        head = done
