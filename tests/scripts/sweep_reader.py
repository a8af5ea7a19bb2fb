"""Fails one allocation of one reader call at a time.

    python -m tests.scripts.sweep_reader NAME   # NAME: a key of leakcases.WIRE_SWEEP

Allocation number index+1 of reader call number k fails, for each k and each
index until that call makes fewer allocations than that (allocations made
after it, still armed, then meet the failure). Only that one C call
runs with the failure armed (the interpreter's own handling of a failed
allocation in Python code is not what is tested); a call that raised
MemoryError is made again, and the whole log must then be exactly the
reference's. On a debug interpreter a whole sweep must also leave the
reference total where it was. Prints a JSON report on its last line.
"""

from __future__ import annotations

import gc
import json
import sys

import _testcapi

import vorn.core.wire
from tests import leakcases, wire_reference
from tests.scripts.refs import DEBUG, kept_per_run

LIMIT = 100_000

case = leakcases.WIRE_SWEEP[sys.argv[1]]
args = (case.chunks, case.limits, case.split)
first = {"finish_first": case.finish_first}
expected = leakcases.run_reader(wire_reference, *args, **first)
numbers: list[int] = []
assert leakcases.run_reader(vorn.core.wire, *args, lambda n: numbers.append(n) is None and False, **first) == expected
calls = len(numbers)
gc.freeze()  # what exists now is never garbage: keeps each collection below cheap


def sweep() -> int:
    failed = 0
    for target in range(calls):
        index = 0
        ended = False
        while not ended:
            assert index < LIMIT, f"call {target} still failing after {LIMIT} indices"

            def arm(number: int) -> bool:
                if number != target:
                    return False
                gc.collect()
                _testcapi.set_nomemory(index, index + 1)  # fails allocation number index+1 only
                return True

            def disarm() -> None:
                nonlocal ended
                try:
                    ended = leakcases.failure_still_armed()
                finally:
                    _testcapi.remove_mem_hooks()

            failures: list[int] = []
            got = leakcases.run_reader(vorn.core.wire, *args, arm, disarm, failures, **first)
            if got != expected:
                raise AssertionError(f"call {target}, index {index}: {got!r:.300} != {expected!r:.300}")
            failed += bool(failures)
            index += 1
    return failed


report: dict[str, object] = {"calls": calls, "failed": sweep()}
if DEBUG:
    report["refs_per_sweep"] = kept_per_run(sweep, vorn.core.wire)
print(json.dumps(report))
