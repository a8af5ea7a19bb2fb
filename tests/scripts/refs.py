"""Reference totals on a debug interpreter, for the sweeps run in children."""

from __future__ import annotations

import gc
import sys
import sysconfig
from collections.abc import Callable
from types import ModuleType

DEBUG = hasattr(sys, "gettotalrefcount")


def kept_per_run(run: Callable[[], object], module: ModuleType) -> list[int]:
    """References kept by one more run(): growth over 2 runs minus growth over
    one, per attempt, up to 3 (a leak shows in every attempt). Asserts the last
    is 0; the module must be the build for this (debug) interpreter."""
    assert module.__file__ is not None and module.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX")), module

    def growth(n: int) -> int:
        gc.collect()
        before = sys.gettotalrefcount()  # type: ignore[attr-defined]
        for _ in range(n):
            run()
        gc.collect()
        return sys.gettotalrefcount() - before  # type: ignore[attr-defined]

    extra: list[int] = []
    for _ in range(3):
        extra.append(growth(2) - growth(1))
        if extra[-1] == 0:
            break
    assert extra[-1] == 0, f"references kept per sweep: {extra}"
    return extra
