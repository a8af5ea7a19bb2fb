"""No path of an ``encode_command`` call keeps a reference or a memory block.

On a debug interpreter (``sys.gettotalrefcount``) each path must leave the
total reference count exactly where it was. On the ordinary interpreter, the
coarser check: the number of allocated blocks must not grow with the number
of calls (it finds leaked objects and buffers, not extra references to
objects that live on anyway). Both are measured as the growth over 2N calls
minus the growth over N calls, so the fixed cost of measuring cancels and a
leak of one reference or block per call shows as N.
"""

from __future__ import annotations

import gc
import json
import sys
import sysconfig
from collections.abc import Callable, Iterator

import pytest

import vorn.core.encode
import vorn.core.wire
from tests.conftest import run_child
from tests.leakcases import ALL, WIRE_ALL, Case, WireCase

DEBUG = hasattr(sys, "gettotalrefcount")
WARMUP = 50
RUNS = 1000
ATTEMPTS = 3  # a leak shows in every attempt; a one-off cache fill in one
BLOCK_SLACK = 8  # a constant, far below one block per call


@pytest.fixture(autouse=True, scope="module")
def frozen_heap() -> Iterator[None]:
    """Puts the session's objects out of the collector's reach, so the many
    collections below stay cheap; what the calls make is collected as usual."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def growth(fn: Callable[[], None], counter: Callable[[], int], n: int) -> int:
    rng = range(n)
    gc.collect()
    before = counter()
    for _ in rng:
        fn()
    gc.collect()
    return counter() - before


def excess(
    fn: Callable[[], None], counter: Callable[[], int], clean: Callable[[int], bool]
) -> list[int]:
    """Growth(2N) - growth(N), per attempt, stopping at the first clean one."""
    for _ in range(WARMUP):
        fn()
    seen = []
    for _ in range(ATTEMPTS):
        seen.append(growth(fn, counter, 2 * RUNS) - growth(fn, counter, RUNS))
        if clean(seen[-1]):
            break
    return seen


def outcome(fn: Callable[[], object]) -> object:
    try:
        return fn()
    except Exception as exc:  # noqa: BLE001 - compared below
        return exc


def check_path(case: Case) -> None:
    """The call ends as the reference says, so the path measured is the one named."""
    got = outcome(case.call())
    want = outcome(case.expected)
    if case.raises is None:
        assert got == want
        assert isinstance(got, list if case.parts else bytes)
    else:
        assert type(got) is case.raises, got
        assert type(want) is case.raises and str(got) == str(want)


@pytest.mark.parametrize("module", [vorn.core.encode, vorn.core.wire], ids=lambda m: m.__name__)
def test_measures_the_module_built_for_this_interpreter(module) -> None:
    # A debug interpreter also loads release builds, whose inline reference
    # counting does not reach the total: such a module would always look clean.
    assert module.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


def check_wire_path(case: WireCase) -> None:
    """The reader ends as the reference does, so the path measured is the one named."""
    assert case.call()() == case.expected()


@pytest.mark.parametrize(
    "case", [pytest.param(c, id=c.id) for c in ALL] + [pytest.param(c, id=f"wire-{c.id}") for c in WIRE_ALL]
)
def test_no_leak(case: Case | WireCase) -> None:
    if not DEBUG and sys.getallocatedblocks() == 0:  # 0 under PYTHONMALLOC=malloc
        pytest.skip("neither reference totals nor block counts on this interpreter")
    if isinstance(case, WireCase):
        check_wire_path(case)
    else:
        check_path(case)
    run = case.quiet()
    if DEBUG:
        refs = excess(run, sys.gettotalrefcount, lambda n: n == 0)
        assert refs[-1] == 0, f"references kept over {RUNS} calls, per attempt: {refs}"
    else:
        blocks = excess(run, sys.getallocatedblocks, lambda n: n <= BLOCK_SLACK)
        assert blocks[-1] <= BLOCK_SLACK, f"blocks kept over {RUNS} calls, per attempt: {blocks}"



def test_fresh_module_objects_keep_nothing() -> None:
    # Executing a fresh module object binds its namespace and takes it on;
    # nothing else may stay behind, whatever the number executed. In a child,
    # so this session's module stays the process's module.
    if not DEBUG and sys.getallocatedblocks() == 0:
        pytest.skip("neither reference totals nor block counts on this interpreter")
    child = run_child(module="tests.scripts.fresh_modules")
    for total, *names in json.loads(child.stdout):
        slack = 0 if DEBUG else BLOCK_SLACK
        assert -slack <= total <= slack and names == [0] * len(names), (total, names)


def _parts(case: Case) -> list[object]:
    """The objects a call is made of: each must keep its reference count."""
    parts: list[object] = list(case.posargs)
    for item in case.posargs:
        if type(item) is tuple:
            parts.extend(item)
    for key, value in (case.kwds or {}).items():
        parts.extend([key, value])
        if type(value) is tuple:
            parts.extend(value)
    return parts


@pytest.mark.parametrize("case", [pytest.param(c, id=c.id) for c in ALL])
def test_items_keep_their_references(case: Case) -> None:
    # Borrowed items are neither kept nor released by a call, whatever its
    # path: the check for interpreters without reference totals too.
    parts = _parts(case)
    run = case.quiet()
    run()
    before = [sys.getrefcount(p) for p in parts]
    for _ in range(5):
        run()
    assert [sys.getrefcount(p) for p in parts] == before
