# Types of the native encoder.
#
# At runtime `command` may also be None and `args` None, and an item of `args`
# may be None: each passes the argument check, but the call then always raises
# TypeError. The stub leaves None out so the type checker catches such calls.
#
# Limits the type system cannot say: `command` must be exactly str and `args`
# exactly tuple (a str subclass or a NamedTuple raises TypeError). A bytes item
# must be exactly bytes (bytearray, memoryview and bytes subclasses raise
# TypeError, which mypy's --strict-bytes also catches), while an int or str
# item may be any subclass, bool included; a str subclass only as long as its
# encode("utf-8") returns bytes.

# The module's (empty) doctest table.
__test__: dict[str, str]

def encode_command(command: str, args: tuple[int | str | bytes, ...]) -> bytes: ...
