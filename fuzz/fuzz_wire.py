"""Differential fuzz target: vorn.core.wire against tests/wire_reference.py.

Each input becomes limits, a stream and the points where it is cut into the
pieces fed: either the input's own bytes as the stream (the reference's
coverage teaches the fuzzer the grammar), or valid requests built from the
input and then damaged by it. Both readers are driven through the same steps
(tests/wire_drive.py) and must give the same log: the same requests, or the
same exception type and message at the same step; split_request must agree
on the whole stream as well. Anything else is a finding, printed with the
call that repeats it.

    python fuzz/fuzz_wire.py -max_total_time=60 CORPUS_DIR   # libFuzzer flags
    python fuzz/fuzz_wire.py crash-<sha1>                    # repeat one input
    python fuzz/fuzz_wire.py --replay CORPUS_DIR_OR_FILE...  # plain loop

.ci/fuzz.sh drives all of this.
"""

from __future__ import annotations

import sys
from pathlib import Path

import atheris

import vorn.core.wire as native

# The reference reads the format one byte at a time, apart from the module:
# its coverage steers the fuzzer through the grammar.
with atheris.instrument_imports(enable_loader_override=False):
    from tests import wire_drive, wire_reference  # from the project's root, on PYTHONPATH (.ci/fuzz.sh)

KINDS = (bytes, bytearray, memoryview)


class Finding(AssertionError):
    pass


def limit(fdp: atheris.FuzzedDataProvider, small: int) -> int | None:
    """None, a small limit that streams reach, or one of any size."""
    choice = fdp.ConsumeIntInRange(0, 2)
    if choice == 0:
        return None
    return fdp.ConsumeIntInRange(0, small if choice == 1 else 2**70)


def make_stream(fdp: atheris.FuzzedDataProvider) -> bytes:
    if fdp.ConsumeBool():
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 512))
    def payload() -> bytes:
        # mostly short; now and then long, repeated from a few bytes
        if fdp.ConsumeIntInRange(0, 7):
            return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 40))
        return fdp.ConsumeBytes(4) * fdp.ConsumeIntInRange(0, 5000)

    requests = [
        [payload() for _ in range(fdp.ConsumeIntInRange(1, 4 if fdp.ConsumeIntInRange(0, 7) else 1500))]
        for _ in range(fdp.ConsumeIntInRange(1, 4))
    ]
    data = bytearray(wire_drive.encode(requests))
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        at = fdp.ConsumeIntInRange(0, len(data))
        change = fdp.ConsumeIntInRange(0, 3)
        if change == 0 and at < len(data):
            data[at] = fdp.ConsumeIntInRange(0, 255)
        elif change == 1:
            data[at:at] = fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 20))
        elif change == 2:
            del data[at : at + fdp.ConsumeIntInRange(1, 4)]
        else:
            del data[at:]
    return bytes(data)


def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    limits = {}
    if fdp.ConsumeBool():
        limits["max_payload"] = limit(fdp, 20_000)
    if fdp.ConsumeBool():
        limits["max_blocks"] = limit(fdp, 2000)
    stream = make_stream(fdp)
    cuts = [fdp.ConsumeIntInRange(0, len(stream)) for _ in range(fdp.ConsumeIntInRange(0, 8))]
    kinds = [KINDS[fdp.ConsumeIntInRange(0, 2)] for _ in range(4)]
    iterated = {fdp.ConsumeIntInRange(0, 8) for _ in range(fdp.ConsumeIntInRange(0, 3))}
    chunks = [kinds[i % 4](c) for i, c in enumerate(wire_drive.cut(stream, cuts))]

    got = wire_drive.drive(native, chunks, limits, iterated.__contains__)
    want = wire_drive.drive(wire_reference, chunks, limits, iterated.__contains__)
    split_got = wire_drive.split(native, stream, limits)
    split_want = wire_drive.split(wire_reference, stream, limits)
    if got != want or split_got != split_want:
        pieces = ", ".join(f"{type(c).__name__}({bytes(c)!r})" for c in chunks)
        report = (
            "\n=== finding: the module and the reference disagree\n"
            f"limits:    {limits!r}\n"
            f"chunks:    [{pieces}]\n"
            f"iterated:  {sorted(iterated)}\n"
            f"module:    {got!r}\n"
            f"reference: {want!r}\n"
            f"split:     {split_got!r} / {split_want!r}\n"
        )
        print(report, file=sys.stderr, flush=True)
        raise Finding("the module and the reference disagree; the input is shown above")


def replay(paths: list[str]) -> None:
    count = 0
    for path in paths:
        p = Path(path)
        for f in sorted(p.iterdir()) if p.is_dir() else [p]:
            TestOneInput(f.read_bytes())
            count += 1
    print(f"replayed {count} inputs, no finding", flush=True)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--replay":
        replay(sys.argv[2:])
        return
    atheris.Setup(sys.argv, atheris.instrument_func(TestOneInput))
    atheris.Fuzz()


if __name__ == "__main__":
    main()
