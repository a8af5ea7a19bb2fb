"""User types met in many tests, and in the child processes they start.

Nothing here imports the test tools: a child that needs only these types
starts without pytest and hypothesis, which cost more than the rest of its
start (tests.conftest imports these for the tests).
"""

from __future__ import annotations


class Boom(Exception):
    """Raised by user code in the tests, so its failures are told apart."""


class Text(str):
    """A str subclass with nothing of its own: takes the general path."""


class Int(int):
    """An int subclass with nothing of its own: takes the general path."""


class TextEncodes(str):
    """A str subclass whose own encode marks what it gives."""

    def encode(self, *args: object, **kwargs: object) -> bytes:  # type: ignore[override]
        return b"custom:" + str.encode(self, "utf-8")


class TextEncodeFails(str):
    """A str subclass whose encode raises Boom with its own text."""

    def encode(self, *args: object, **kwargs: object) -> bytes:  # type: ignore[override]
        raise Boom(str.__str__(self))


class Recording(str):
    """A str subclass whose encode notes each text in ``Recording.seen``."""

    seen: list[str] = []

    def encode(self, *args: object, **kwargs: object) -> bytes:  # type: ignore[override]
        Recording.seen.append(str.__str__(self))
        return b"ok"
