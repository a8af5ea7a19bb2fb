"""vorn: encode commands into length-prefixed requests, and read them back.

The public names, all importable from here:

- ``encode_command(command, args)``: one request as ``bytes``;
- ``encode_pipeline(commands)``: many requests in one ``bytes`` object;
- ``encode_parts(commands, *, cutoff=8192)``: the same as a list of ``bytes``
  that passes large values whole, for ``sendmsg`` or ``writelines``;
- ``send_parts(sock, parts)``: send such a list whole on a socket, exactly once, or raise;
- ``RequestReader`` and ``split_request``: read requests from a stream;
- ``ProtocolError``: a malformed stream (a ``ValueError``, with ``offset``).

docs/api.md describes each of them.
"""

from importlib import import_module as _import_module
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    __version__: str

    from vorn.core.encode import encode_command
    from vorn.core.pipeline import encode_parts, encode_pipeline
    from vorn.core.send import send_parts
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
# The module each native name comes from. Each loads on the first use of one of
# its names, so importing the package alone loads no extension module.
_NATIVE = {
    "encode_command": "vorn.core.encode",
    "encode_parts": "vorn.core.pipeline",
    "encode_pipeline": "vorn.core.pipeline",
    "ProtocolError": "vorn.core.wire",
    "RequestReader": "vorn.core.wire",
    "send_parts": "vorn.core.send",
    "split_request": "vorn.core.wire",
}

# Hidden from the type checker, which would otherwise accept any name.
if not TYPE_CHECKING:

    def __getattr__(name):
        if name == "__version__":
            # the installed release's, read on first use: importlib.metadata
            # would be most of what importing the package costs
            from importlib.metadata import version

            value = version("vorn")
        else:
            home = _NATIVE.get(name)
            if home is None:
                raise AttributeError(f"module 'vorn' has no attribute {name!r}")
            value = getattr(_import_module(home), name)
        globals()[name] = value  # found directly from now on
        return value

    def __dir__():
        return sorted({*globals(), *_NATIVE, "__version__"})
