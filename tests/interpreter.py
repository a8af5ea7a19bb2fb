"""What the tests take from the running interpreter's version, decided once."""

from __future__ import annotations

import re
import sys

import pytest

# Up to 3.13, Py_EnterRecursiveCall counts calls against a limit, so a depth
# can be probed level by level and two paths compared exactly. From 3.14 it
# measures the C stack left instead: where it trips moves with the size of
# every frame on the way, and a probe that holds levels at one stack depth
# never trips at all.
GUARD_COUNTS_CALLS = sys.version_info < (3, 14)

# From 3.12, calls from C into Python are bounded by the interpreter itself (a
# fixed count of C levels, then from 3.14 the stack left), so no recursion
# limit set from Python lets nesting through C overflow the stack.
C_NESTING_BOUNDED = sys.version_info >= (3, 12)

counts_calls = pytest.mark.skipif(
    not GUARD_COUNTS_CALLS,
    reason="from 3.14 the recursion guard measures the C stack, not calls: no call count to probe",
)


def recursion_message(text: str) -> str:
    """A RecursionError's message with its figures taken out (the stack used,
    from 3.14), for comparing messages made at different depths."""
    return re.sub(r"\d+", "N", text)
