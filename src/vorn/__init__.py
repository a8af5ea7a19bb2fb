"""vorn: encode commands into length-prefixed requests."""

from importlib.metadata import version as _version

from vorn.core.send import send_parts

__all__ = ["send_parts"]
__version__ = _version("vorn")
