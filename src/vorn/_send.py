"""Sending a request given as parts (a list of bytes-like objects) on a socket."""

from __future__ import annotations

import os
import socket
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


def _size(part: Any) -> int:
    return len(part) if type(part) is bytes else memoryview(part).nbytes


def send_parts(sock: socket.socket, parts: Iterable[Buffer]) -> None:
    """Send every byte of `parts`, in order, on the blocking socket `sock`.

    The parts go to the kernel as they are, up to IOV_MAX of them per
    sendmsg() call; a send that stops inside a part resumes from a memoryview
    of its rest, so no part is ever copied. Errors are the socket's own; after
    one, how much was sent is unknown, as with socket.sendall().
    """
    if type(parts) is not list and type(parts) is not tuple:
        parts = list(parts)
    count = len(parts)
    start = 0  # the first part not yet wholly sent
    done = 0  # bytes of parts[start] already sent
    while start < count:
        batch = parts[start:start + _IOV_MAX]
        if done:
            batch = list(batch)
            batch[0] = memoryview(batch[0]).cast("B")[done:]
        sent = sock.sendmsg(batch) + done
        while start < count:
            size = _size(parts[start])
            if sent < size:
                break
            sent -= size
            start += 1
        done = sent
