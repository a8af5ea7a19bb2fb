from collections.abc import Iterable

def encode_pipeline(
    commands: Iterable[tuple[str, tuple[int | str | bytes, ...]]], /
) -> bytes: ...

# Every element is a bytes object: the bytes payloads of at least `cutoff`
# bytes as they were given, and new ones holding everything between them.
def encode_parts(
    commands: Iterable[tuple[str, tuple[int | str | bytes, ...]]], /, *, cutoff: int = 8192
) -> list[bytes]: ...

# The level of the text code in use: "avx2", "ssse3", "neon" or "scalar".
def _text_level() -> str: ...
