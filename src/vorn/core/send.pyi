import socket
from collections.abc import Iterable
from typing import Protocol

from typing_extensions import Buffer

class _SendsMessages(Protocol):
    def sendmsg(self, buffers: tuple[memoryview, ...], /) -> int: ...

# A real socket (socket.socket or a subclass that keeps its sendmsg) is sent
# to here; any other object through its own sendmsg(), which must return the
# number of bytes it took, from 1 to the bytes it was given.
def send_parts(sock: socket.socket | _SendsMessages, parts: Iterable[Buffer], /) -> None: ...
