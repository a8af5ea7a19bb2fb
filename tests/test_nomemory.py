"""Allocation failures during a call end in MemoryError or in the right request.

Each sweep fails one allocation of the interpreter at a time (CPython's
``_testcapi.set_nomemory``), index after index, until the call has succeeded
20 times in a row. Every call on the way must return exactly the request the
reference gives (or, for a call that must fail, raise its own error with the
reference's text) or raise ``MemoryError``: a ``SystemError``, another
exception, a wrong or partial request or a crash fails the sweep. Each sweep
runs in its own interpreter, so a crash fails one test and not the session.
On a debug interpreter the child also checks that a whole sweep leaves the
reference total where it was.
"""

from __future__ import annotations

import json

import pytest

from tests.conftest import nomemory_capi, run_child
from tests.leakcases import SWEEP, WIRE_SWEEP


@pytest.mark.parametrize("name", list(SWEEP))
def test_allocation_failures(name: str) -> None:
    nomemory_capi()
    child = run_child(module="tests.scripts.sweep_call", args=[name], timeout=240)
    report = json.loads(child.stdout.splitlines()[-1])
    print(f"{name}: {report['failed']} allocations failed of {report['indices']} indices tried", report)
    # A call with no allocation failed would have tested nothing.
    assert report["failed"] > 0


@pytest.mark.parametrize("module", ["encode", "pipeline"])
def test_allocation_failures_while_the_module_initialises(module: str) -> None:
    # Each allocation of the create and exec steps is failed in turn, in a
    # process that has never loaded the module: each must end in
    # MemoryError and leave no module taken on; then a fresh object executes
    # whole and is what a later import gives.
    nomemory_capi()
    child = run_child(module="tests.scripts.sweep_module_exec", args=[module], timeout=240)
    failed, indices = map(int, child.stdout.split())
    print(f"exec of {module}: {failed} allocations failed of the first {indices}")
    assert failed > 0


@pytest.mark.parametrize("name", list(WIRE_SWEEP))
def test_reader_allocation_failures(name: str) -> None:
    nomemory_capi()
    child = run_child(module="tests.scripts.sweep_reader", args=[name], timeout=240)
    report = json.loads(child.stdout.splitlines()[-1])
    print(f"{name}: {report['failed']} allocations failed over {report['calls']} calls", report)
    assert report["failed"] > 0
