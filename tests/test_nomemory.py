"""Allocation failures during a call end in MemoryError or in the right request.

Each sweep fails one allocation of the interpreter at a time (CPython's
``_testcapi.set_nomemory``), index after index, until the call has succeeded
20 times in a row. Every call on the way must return exactly the request the
reference gives or raise ``MemoryError``: a ``SystemError``, another
exception, a wrong or partial request or a crash fails the sweep. Each sweep
runs in its own interpreter, so a crash fails one test and not the session.
On a debug interpreter the child also checks that a whole sweep leaves the
reference total where it was.
"""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from leakcases import SWEEP, WIRE_SWEEP

TESTS = Path(__file__).resolve().parent

SWEEPER = r"""
import gc, json, sys, sysconfig
tests, name = sys.argv[1:]
sys.path.insert(0, tests)
import _testcapi
import leakcases, reference
import vorn.core.encode

STREAK = 20
LIMIT = 100_000  # indices; a sweep that never settles is a failure too

case = leakcases.SWEEP[name]
call = case.call()
expected = case.expected()
assert call() == expected, "wrong request with no failure injected"
gc.freeze()  # what exists now is never garbage: keeps each collection below cheap


def sweep():
    index = streak = failed = 0
    while streak < STREAK:
        assert index < LIMIT, f"still failing after {LIMIT} indices"
        caught = result = None
        gc.collect()
        _testcapi.set_nomemory(index, index + 1)  # fails allocation number index+1 only
        try:
            result = call()
        except BaseException as exc:
            caught = exc
        finally:
            _testcapi.remove_mem_hooks()
        if caught is not None:
            if type(caught) is not MemoryError:
                raise AssertionError(f"index {index}: {type(caught).__name__}: {caught}") from caught
            caught = None
            failed += 1
            streak = 0
        else:
            if result != expected:
                raise AssertionError(f"index {index}: wrong request {result[:200]!r}")
            streak += 1
        index += 1
    return failed, index


failed, indices = sweep()
report = {"failed": failed, "indices": indices}

if hasattr(sys, "gettotalrefcount"):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert vorn.core.encode.__file__.endswith(suffix), vorn.core.encode.__file__

    def growth(n):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(n):
            sweep()
        gc.collect()
        return sys.gettotalrefcount() - before

    extra = []
    for _ in range(3):  # a leak shows in every attempt
        extra.append(growth(2) - growth(1))
        if extra[-1] == 0:
            break
    report["refs_per_sweep"] = extra
    assert extra[-1] == 0, f"references kept per sweep: {extra}"

assert call() == expected, "wrong request after the sweeps"
print(json.dumps(report))
"""


# The reader: allocation number index+1 of reader call number k fails, for
# each k and each index until that call has succeeded 20 times in a row. Only
# that one C call runs with the failure armed (the interpreter's own handling
# of a failed allocation in Python code is not what is tested); a call that
# raised MemoryError is made again, and the whole log must then be exactly
# the reference's.
WIRE_SWEEPER = r"""
import gc, json, sys, sysconfig
tests, name = sys.argv[1:]
sys.path.insert(0, tests)
import _testcapi
import leakcases, wire_reference
import vorn.core.wire

STREAK = 20
LIMIT = 100_000

case = leakcases.WIRE_SWEEP[name]
args = (case.chunks, case.limits, case.split)
expected = leakcases.run_reader(wire_reference, *args)
numbers = []
assert leakcases.run_reader(vorn.core.wire, *args, lambda n: numbers.append(n) is None and False) == expected
calls = len(numbers)
gc.freeze()  # what exists now is never garbage: keeps each collection below cheap


def sweep():
    failed = 0
    for target in range(calls):
        index = streak = 0
        while streak < STREAK:
            assert index < LIMIT, f"call {target} still failing after {LIMIT} indices"

            def arm(number):
                if number != target:
                    return False
                gc.collect()
                _testcapi.set_nomemory(index, index + 1)  # fails allocation number index+1 only
                return True

            failures = []
            got = leakcases.run_reader(vorn.core.wire, *args, arm, _testcapi.remove_mem_hooks, failures)
            if got != expected:
                raise AssertionError(f"call {target}, index {index}: {got!r:.300} != {expected!r:.300}")
            if failures:
                failed += 1
                streak = 0
            else:
                streak += 1
            index += 1
    return failed


failed = sweep()
report = {"calls": calls, "failed": failed}

if hasattr(sys, "gettotalrefcount"):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert vorn.core.wire.__file__.endswith(suffix), vorn.core.wire.__file__

    def growth(n):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(n):
            sweep()
        gc.collect()
        return sys.gettotalrefcount() - before

    extra = []
    for _ in range(3):  # a leak shows in every attempt
        extra.append(growth(2) - growth(1))
        if extra[-1] == 0:
            break
    report["refs_per_sweep"] = extra
    assert extra[-1] == 0, f"references kept per sweep: {extra}"

print(json.dumps(report))
"""


def require_testcapi() -> None:
    spec = importlib.util.find_spec("_testcapi")
    if spec is not None:
        import _testcapi

        if hasattr(_testcapi, "set_nomemory"):
            return
    reason = "_testcapi.set_nomemory is not available on this interpreter"
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


@pytest.mark.parametrize("name", list(SWEEP))
def test_allocation_failures(name: str) -> None:
    require_testcapi()
    proc = subprocess.run(
        [sys.executable, "-c", SWEEPER, str(TESTS), name],
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    report = json.loads(proc.stdout.splitlines()[-1])
    print(f"{name}: {report['failed']} allocations failed of {report['indices']} indices tried", report)
    # A call with no allocation failed would have tested nothing.
    assert report["failed"] > 0


@pytest.mark.parametrize("name", list(WIRE_SWEEP))
def test_reader_allocation_failures(name: str) -> None:
    require_testcapi()
    proc = subprocess.run(
        [sys.executable, "-c", WIRE_SWEEPER, str(TESTS), name],
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    report = json.loads(proc.stdout.splitlines()[-1])
    print(f"{name}: {report['failed']} allocations failed over {report['calls']} calls", report)
    assert report["failed"] > 0
