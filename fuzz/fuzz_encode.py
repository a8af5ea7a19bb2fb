"""Differential fuzz target: vorn.core.encode and vorn.core.pipeline against tests/reference.py.

Each input is turned into one call, ``encode_command(*posargs, **kwds)``
(fuzz/calls.py builds it), made once on the native module and once on the
pure-Python reference (``reference.call(posargs, kwds)``), or, for one input
in four, into a pipeline of such calls for ``encode_pipeline`` against
``reference.pipeline``, or, for one in eight, into one for ``encode_parts``
with a cutoff among the payloads' sizes, against ``reference.parts``. Both
must give the same bytes (the same parts, each bytes payload passed whole
being the very object given), or raise the same exception type with the same
message (and notes); anything else is a finding, reported with Python source
that repeats the call.

    python fuzz/fuzz_encode.py -max_total_time=60 CORPUS_DIR   # libFuzzer flags
    python fuzz/fuzz_encode.py crash-<sha1>                    # repeat one input
    python fuzz/fuzz_encode.py --replay CORPUS_DIR_OR_FILE...  # plain loop

``--replay`` runs the inputs in a plain loop without libFuzzer, for an
interpreter whose preloaded sanitizer runtime clashes with libFuzzer's hooks.
.ci/fuzz.sh drives all of this.

Every level of the text code that the processor has is fuzzed: unless
VORN_SIMD is set, each level below the best first runs the same command in
a process of its own with VORN_SIMD naming it, and ``-max_total_time`` is
shared out among the levels. A process started for a level checks that it
got it.
"""

from __future__ import annotations

import os
import platform
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import atheris

# Imported first, so that only the two modules below get instrumented.
import collections  # noqa: F401
import datetime  # noqa: F401
import vorn.core.encode  # noqa: F401
import vorn.core.pipeline  # noqa: F401

# Coverage of the reference (which follows the module's branches) and of the
# generator steers the fuzzer; the native code itself is not instrumented.
with atheris.instrument_imports(enable_loader_override=False):
    import calls  # beside this file
    from tests import reference  # from the project's root, on PYTHONPATH (.ci/fuzz.sh)

from vorn.core.encode import encode_command
from vorn.core.pipeline import _text_level, encode_parts, encode_pipeline

# The levels of the text code in each processor family, lowest first.
FAMILIES = {"x86_64": ["scalar", "ssse3", "avx2"], "aarch64": ["scalar", "neon"]}


def safe_repr(obj: object) -> str:
    try:
        return repr(obj)
    except ValueError:  # an int past the digit limit, inside a container
        return f"<unprintable {type(obj).__name__}>"


def outcome(fn: Callable[[], Any]) -> tuple:
    try:
        result = fn()
    except Exception as exc:  # every exception is an answer to compare
        return ("raised", type(exc), str(exc), getattr(exc, "__notes__", None))
    return ("returned", type(result), result)


class Finding(AssertionError):
    pass


def TestOneInput(data: bytes) -> None:
    maker = calls.Maker(data)
    route = maker.pick(8)
    if route <= 1:
        pairs, src = maker.pipeline()
        posargs, kwds = (pairs,), None
        got = outcome(lambda: encode_pipeline(pairs))
        want = outcome(lambda: reference.pipeline(pairs))
        check(got, want, src, posargs, kwds)
        return
    if route == 2:
        pairs, src = maker.pipeline()
        kwds = {} if maker.pick(8) == 0 else {"cutoff": maker.size()}
        src = src.replace("encode_pipeline(", "encode_parts(", 1)[:-1] + f", **{kwds!r})"
        got = outcome(lambda: encode_parts(pairs, **kwds))
        want = outcome(lambda: reference.parts(pairs, **kwds))
        check(got, want, src, (pairs,), kwds)
        if got[0] == "returned":
            check_whole(got[2], pairs, kwds.get("cutoff", reference.DEFAULT_CUTOFF), src)
        return
    posargs, kwds, src = maker.call()
    if kwds is None:
        got = outcome(lambda: encode_command(*posargs))
    else:
        got = outcome(lambda: encode_command(*posargs, **kwds))
    want = outcome(lambda: reference.call(posargs, kwds))
    check(got, want, src, posargs, kwds)


def check(got: tuple, want: tuple, src: str, posargs: tuple, kwds: dict | None) -> None:
    returned = got[0] == "returned"
    if got != want or (returned and got[1] is not bytes
                       and not (got[1] is list and all(type(p) is bytes for p in got[2]))):
        report = (
            "\n=== finding: the module and the reference disagree\n"
            f"call:      {src}\n"
            f"posargs:   {safe_repr(posargs)}\n"
            f"kwds:      {safe_repr(kwds)}\n"
            f"module:    {safe_repr(got)}\n"
            f"reference: {safe_repr(want)}\n"
        )
        print(report, file=sys.stderr, flush=True)
        raise Finding("the module and the reference disagree; the call is shown above")


def check_whole(parts: list, pairs: list, cutoff: int, src: str) -> None:
    """Every exact bytes argument of at least cutoff bytes is one of the parts."""
    whole = [a for _, args in pairs for a in args if type(a) is bytes and len(a) >= cutoff]
    if len(parts) != 2 * len(whole) + 1 or any(p is not w for p, w in zip(parts[1::2], whole)):
        print(f"\n=== finding: a payload was not passed whole\ncall:      {src}\n",
              file=sys.stderr, flush=True)
        raise Finding("encode_parts copied a payload it should pass whole; the call is shown above")


def replay(paths: list[str]) -> None:
    count = 0
    for path in paths:
        p = Path(path)
        for f in sorted(p.iterdir()) if p.is_dir() else [p]:
            TestOneInput(f.read_bytes())
            count += 1
    print(f"replayed {count} inputs, no finding", flush=True)


def shared_out(argv: list[str], levels: int) -> list[str]:
    """argv with its -max_total_time divided among `levels` runs."""
    flag = "-max_total_time="
    return [f"{flag}{max(1, int(a[len(flag):]) // levels)}" if a.startswith(flag) else a for a in argv]


def run_lower_levels() -> None:
    """Runs this command at each level below the one in use, first."""
    asked = os.environ.get("VORN_SIMD")
    if asked:
        if _text_level() != asked:
            raise SystemExit(f"VORN_SIMD={asked} but the text code runs at {_text_level()}")
        return
    family = FAMILIES.get(platform.machine(), ["scalar"])
    lower = family[: family.index(_text_level())]
    argv = shared_out(sys.argv, len(lower) + 1)
    for level in lower:
        print(f"== text level {level}", file=sys.stderr, flush=True)
        done = subprocess.run([sys.executable, *argv], env={**os.environ, "VORN_SIMD": level})
        if done.returncode:
            raise SystemExit(done.returncode)
    print(f"== text level {_text_level()}", file=sys.stderr, flush=True)
    sys.argv[:] = argv


def main() -> None:
    run_lower_levels()
    if len(sys.argv) > 1 and sys.argv[1] == "--replay":
        replay(sys.argv[2:])
        return
    atheris.Setup(sys.argv, atheris.instrument_func(TestOneInput))
    atheris.Fuzz()


if __name__ == "__main__":
    main()
