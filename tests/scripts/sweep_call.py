"""Fails one allocation of an encoder call at a time, index after index.

    python -m tests.scripts.sweep_call NAME     # NAME: a key of leakcases.SWEEP

Allocation number index+1 of the call fails (``_testcapi.set_nomemory``),
for index = 0, 1, ... until the call makes fewer allocations than that:
allocations made after it, still armed, then meet the failure. A call that
succeeds before then had a failed allocation it could do without. Every
call on the way must return exactly what the reference gives (a call that
must fail: its own error, with the reference's text) or raise MemoryError.
On a debug interpreter a whole sweep must also leave the reference total
where it was. Prints a JSON report on its last line.
"""

from __future__ import annotations

import gc
import json
import sys

import _testcapi

import vorn.core.encode
from tests import leakcases
from tests.scripts.refs import DEBUG, kept_per_run

LIMIT = 100_000  # indices; a sweep that never settles is a failure too

case = leakcases.SWEEP[sys.argv[1]]
call = case.call()


def outcome(fn):
    # A call that must fail ends in its own error: compared by type and text.
    try:
        return fn()
    except Exception as exc:
        if type(exc) is not case.raises:
            raise
        return type(exc), str(exc)


def sweep() -> tuple[int, int]:
    index = failed = 0
    ended = False
    while not ended:
        assert index < LIMIT, f"still failing after {LIMIT} indices"
        caught = result = None
        gc.collect()
        _testcapi.set_nomemory(index, index + 1)
        try:
            try:
                result = call()
            except BaseException as exc:
                caught = exc
            ended = leakcases.failure_still_armed()
        finally:
            _testcapi.remove_mem_hooks()
        if caught is not None and type(caught) is case.raises:
            result, caught = (type(caught), str(caught)), None  # read with the hooks off
        if caught is not None:
            if type(caught) is not MemoryError:
                raise AssertionError(f"index {index}: {type(caught).__name__}: {caught}") from caught
            caught = None
            failed += 1
        elif result != expected:
            raise AssertionError(f"index {index}: wrong outcome {str(result)[:200]}")
        index += 1
    return failed, index


expected = outcome(case.expected)
assert outcome(call) == expected, "wrong outcome with no failure injected"
gc.freeze()  # what exists now is never garbage: keeps each collection below cheap
failed, indices = sweep()
report: dict[str, object] = {"failed": failed, "indices": indices}
if DEBUG:
    report["refs_per_sweep"] = kept_per_run(sweep, vorn.core.encode)
assert outcome(call) == expected, "wrong outcome after the sweeps"
print(json.dumps(report))
