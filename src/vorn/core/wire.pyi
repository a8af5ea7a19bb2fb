# Types of the native request reader.
#
# `data` is any object with the buffer protocol whose buffer is contiguous
# (bytes, bytearray, memoryview, array.array, ...); a non-contiguous one
# raises BufferError. A limit is None or an integer of at least 0.

from typing import Literal, final

from typing_extensions import Buffer, Self

__all__ = ["ProtocolError", "RequestReader", "split_request"]

class ProtocolError(ValueError):
    offset: int

def split_request(
    data: Buffer, *, max_payload: int | None = None, max_blocks: int | None = None
) -> list[bytes]: ...
@final
class RequestReader:
    def __new__(cls, *, max_payload: int | None = None, max_blocks: int | None = None) -> Self: ...
    def feed(self, data: Buffer) -> None: ...
    def gets(self) -> list[bytes] | Literal[False]: ...
    def gets_with_offsets(self) -> tuple[int, list[int], list[bytes]] | Literal[False]: ...
    def finish(self) -> None: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> list[bytes]: ...
