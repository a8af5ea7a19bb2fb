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


def outcome(fn):
    # A call that must fail ends in its own error: compared by type and text.
    try:
        return fn()
    except Exception as exc:
        if type(exc) is not case.raises:
            raise
        return type(exc), str(exc)


expected = outcome(case.expected)
assert outcome(call) == expected, "wrong outcome with no failure injected"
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
        if caught is not None and type(caught) is case.raises:
            result, caught = (type(caught), str(caught)), None  # read with the hooks off
        if caught is not None:
            if type(caught) is not MemoryError:
                raise AssertionError(f"index {index}: {type(caught).__name__}: {caught}") from caught
            caught = None
            failed += 1
            streak = 0
        else:
            if result != expected:
                raise AssertionError(f"index {index}: wrong outcome {str(result)[:200]}")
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

assert outcome(call) == expected, "wrong outcome after the sweeps"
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
first = {"finish_first": case.finish_first}
expected = leakcases.run_reader(wire_reference, *args, **first)
numbers = []
assert leakcases.run_reader(vorn.core.wire, *args, lambda n: numbers.append(n) is None and False, **first) == expected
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
            got = leakcases.run_reader(vorn.core.wire, *args, arm, _testcapi.remove_mem_hooks, failures, **first)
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


# One forked child per index runs attempt(index), which answers "ok",
# "failed" (a MemoryError, then a whole module) or what went wrong.
FORK_LOOP = r"""
failed = streak = index = 0
while streak < STREAK:
    assert index < LIMIT, f"still failing after {LIMIT} indices"
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            result = attempt(index)
        except BaseException as exc:
            result = f"raised {type(exc).__name__}: {exc}"
        os.write(write, result.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        result = pipe.read().decode()
    _, status = os.waitpid(pid, 0)
    assert status == 0 and result in ("ok", "failed"), f"index {index}: status {status}: {result}"
    if result == "ok":
        streak += 1
    else:
        failed += 1
        streak = 0
    index += 1
print(failed, index - STREAK)
"""

EXEC_SWEEPER = r"""
import importlib, importlib.util, os, sys
import _testcapi
import vorn.core  # the packages, outside the sweep

spec = importlib.util.find_spec("vorn.core.encode")
REQUEST = b"3\ndel\n1\nk\n1\n7\n4\nTrue\n2\n\xc3\xa9\n\n"
STREAK = 5
LIMIT = 10_000


def attempt(index):
    # In a forked child: the process has never created or executed the module.
    module = caught = None
    _testcapi.set_nomemory(index, index + 1)
    try:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except BaseException as exc:
        caught = exc
    finally:
        _testcapi.remove_mem_hooks()
    if caught is None:  # then the module must be whole
        return works(module) or "ok"
    if type(caught) is not MemoryError:
        return f"{type(caught).__name__}: {caught}"
    # Nothing taken on: the next object is fresh, and executes whole.
    again = importlib.util.module_from_spec(spec)
    if again is module:
        return "a module whose exec failed was taken on"
    spec.loader.exec_module(again)
    imported = importlib.import_module("vorn.core.encode")
    names = [n for n in vars(imported) if n in ("__builtins__", "encode_command", "__test__")]
    if imported is not again or names != ["__builtins__", "encode_command", "__test__"]:
        return f"imported {imported!r} with {names}"
    return works(imported) or "failed"


class Text(str):
    pass


def works(module):
    # Every constant in use: the alias, keywords by identity and by text, and
    # the general path (the encode name and its arguments).
    f = module.encode_command
    args = ("k", 7, True, "\xe9")
    dyn_command, dyn_args = "".join(["comm", "and"]), "".join(["ar", "gs"])
    for request in (f("delete", args), f(command="delete", args=args),
                    f(**{dyn_command: "delete", dyn_args: args})):
        if request != REQUEST:
            return f"wrong request {request!r}"
    if f("c", (Text("t\xe9"), 2**70)) != b"1\nc\n3\nt\xc3\xa9\n22\n1180591620717411303424\n\n":
        return "wrong request on the general path"
    return None


"""


PIPELINE_EXEC_SWEEPER = r"""
import importlib.util, os
import _testcapi
import vorn.core.encode  # loaded first: only the pipeline's own initialisation is swept

spec = importlib.util.find_spec("vorn.core.pipeline")
REQUEST = b"3\nset\n1\nk\n2\n\xc3\xa9\n\n3\ndel\n1\n7\n\n"
PAIRS = (("set", ("k", "\xe9")), ("delete", (7,)))
STREAK = 10
LIMIT = 10_000


def attempt(index):
    caught = None
    _testcapi.set_nomemory(index, index + 1)
    try:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except BaseException as exc:
        caught = exc
    finally:
        _testcapi.remove_mem_hooks()
    if caught is not None:
        if type(caught) is not MemoryError:
            return f"{type(caught).__name__}: {caught}"
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    if module.encode_pipeline(PAIRS) != REQUEST:
        return "wrong request"
    return "failed" if caught is not None else "ok"
"""


def test_allocation_failures_while_the_module_initialises() -> None:
    # Each allocation of the create and exec steps is failed in turn, in a
    # process that has never loaded the module: each must end in
    # MemoryError and leave no module taken on; then a fresh object executes
    # whole and is what a later import gives.
    require_testcapi()
    proc = subprocess.run([sys.executable, "-c", EXEC_SWEEPER + FORK_LOOP], capture_output=True,
                          text=True, timeout=240)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    failed, indices = map(int, proc.stdout.split())
    print(f"exec: {failed} allocations failed of the first {indices}")
    assert failed > 0


def test_pipeline_allocation_failures_while_the_module_initialises() -> None:
    # the same for the pipeline module, in a process that has not imported it
    require_testcapi()
    proc = subprocess.run([sys.executable, "-c", PIPELINE_EXEC_SWEEPER + FORK_LOOP],
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    failed, _ = map(int, proc.stdout.split())
    assert failed > 0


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
