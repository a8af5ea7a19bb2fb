"""vorn: encode commands into length-prefixed requests, and read them back.

The public names, all importable from here:

- ``encode_command(command, args)``: one request as ``bytes``;
- ``encode_pipeline(commands)``: many requests in one ``bytes`` object;
- ``encode_parts(commands, *, cutoff=8192)``: the same as a list of ``bytes``
  that passes large values whole, for ``sendmsg`` or ``writelines``;
- ``send_parts(sock, parts)``: send such a list whole on a blocking socket;
- ``RequestReader`` and ``split_request``: read requests from a stream;
- ``ProtocolError``: a malformed stream (a ``ValueError``, with ``offset``).

docs/api.md describes each of them.
"""

from importlib.metadata import version as _version

from vorn._send import send_parts
from vorn.core.encode import encode_command
from vorn.core.pipeline import encode_parts, encode_pipeline
from vorn.core.wire import ProtocolError, RequestReader, split_request

__all__ = [
    "ProtocolError",
    "RequestReader",
    "encode_command",
    "encode_parts",
    "encode_pipeline",
    "send_parts",
    "split_request",
]
__version__ = _version("vorn")
