"""vorn: encode commands into length-prefixed requests."""

from importlib.metadata import version as _version

__version__ = _version("vorn")
