from collections.abc import Iterable

def encode_pipeline(
    commands: Iterable[tuple[str, tuple[int | str | bytes, ...]]], /
) -> bytes: ...
