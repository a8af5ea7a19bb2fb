"""Fails one allocation at a time while a module is created and executed.

    python -m tests.scripts.sweep_module_exec encode|pipeline

One forked child per index, in a process that has never loaded the module,
creates and executes it with allocation number index+1 failing, and answers
"ok", "failed" (a MemoryError, after which a fresh module object executes
whole), "end" (the module was made whole with fewer allocations, which
allocations made after it show by meeting the failure) or what went wrong.
Stops at the first "end": an "ok" before it is a failure that the import
machinery swallowed, which may happen several times in a row well before
the end. Prints the failures and the indices tried.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
from collections.abc import Callable

import _testcapi

import vorn.core  # noqa: F401  the packages, outside the sweep
from tests.usertypes import Text

LIMIT = 10_000


def executed_failing(spec, index: int) -> tuple:
    """A module object made from its import spec and executed, with allocation number
    index+1 failing: the module (None if it was not made), the exception, and whether
    that allocation was one of making the module (else allocations after it met it)."""
    module = caught = None
    made_it = True
    _testcapi.set_nomemory(index, index + 1)
    try:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        try:
            for _ in range(LIMIT):
                bytearray(8)
        except MemoryError:
            made_it = False
    except BaseException as exc:
        caught = exc
    finally:
        _testcapi.remove_mem_hooks()
    return module, caught, made_it


def encode_attempt(index: int) -> str:
    spec = importlib.util.find_spec("vorn.core.encode")
    module, caught, made_it = executed_failing(spec, index)
    if caught is None:  # then the module must be whole
        return encode_works(module) or ("ok" if made_it else "end")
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
    return encode_works(imported) or "failed"


def encode_works(module) -> str | None:
    # Every constant in use: the alias, keywords by identity and by text, and
    # the general path (the encode name and its arguments).
    f = module.encode_command
    args = ("k", 7, True, "\xe9")
    dyn_command, dyn_args = "".join(["comm", "and"]), "".join(["ar", "gs"])
    for request in (f("delete", args), f(command="delete", args=args),
                    f(**{dyn_command: "delete", dyn_args: args})):
        if request != b"3\ndel\n1\nk\n1\n7\n4\nTrue\n2\n\xc3\xa9\n\n":
            return f"wrong request {request!r}"
    if f("c", (Text("t\xe9"), 2**70)) != b"1\nc\n3\nt\xc3\xa9\n22\n1180591620717411303424\n\n":
        return "wrong request on the general path"
    return None


def pipeline_attempt(index: int) -> str:
    import vorn.core.encode  # noqa: F401  loaded first: only the pipeline's own initialisation is swept

    spec = importlib.util.find_spec("vorn.core.pipeline")
    module, caught, made_it = executed_failing(spec, index)
    if caught is not None:
        if type(caught) is not MemoryError:
            return f"{type(caught).__name__}: {caught}"
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    if module.encode_pipeline((("set", ("k", "\xe9")), ("delete", (7,)))) != b"3\nset\n1\nk\n2\n\xc3\xa9\n\n3\ndel\n1\n7\n\n":
        return "wrong request"
    return "failed" if caught is not None else "ok" if made_it else "end"


def forked(attempt: Callable[[int], str], index: int) -> str:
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
    assert status == 0 and result in ("ok", "failed", "end"), f"index {index}: status {status}: {result}"
    return result


def main() -> None:
    attempt = {"encode": encode_attempt, "pipeline": pipeline_attempt}[sys.argv[1]]
    failed = index = 0
    while (result := forked(attempt, index)) != "end":
        assert index < LIMIT, f"still failing after {LIMIT} indices"
        failed += result == "failed"
        index += 1
    print(failed, index)


if __name__ == "__main__":
    main()
