"""Helpers that several test modules share.

Import them as ``from tests.conftest import ...``; no test module imports
another. A child process imports the user types from ``tests.usertypes``,
which starts without the test tools. The reference models (``tests.reference``, ``tests.wire_reference``)
import the same way from the project root, as fuzz/ and benchmarks/ may.
"""

from __future__ import annotations

import os
import platform
import subprocess
import sys
import textwrap
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

import pytest
from hypothesis import strategies as st

from tests.usertypes import Boom, Int, Recording, Text, TextEncodeFails, TextEncodes  # noqa: F401

ROOT = Path(__file__).resolve().parent.parent


# --- User types met in many tests ---------------------------------------------

# Boom, Text, Int, TextEncodes, TextEncodeFails and Recording live in
# tests.usertypes, where a child process imports them alone.


@pytest.fixture
def recording() -> Iterable[list[str]]:
    """The texts Recording items encoded during the test, in order."""
    Recording.seen = []
    yield Recording.seen
    Recording.seen = []


# --- Outcomes ---------------------------------------------------------------------


def outcome(fn: Callable[..., Any], *args: Any, **kwds: Any) -> Any:
    """What fn(*args, **kwds) returns, or the exception it raises."""
    try:
        return fn(*args, **kwds)
    except Exception as exc:  # noqa: BLE001 - compared by the callers
        return exc


def described(result: Any) -> Any:
    """An outcome as a comparable value: an exception as its type, text and notes."""
    if isinstance(result, BaseException):
        return type(result), str(result), getattr(result, "__notes__", None)
    return result


def joined(pairs: Iterable[tuple[Any, Any]]) -> bytes:
    """The requests of the pairs, one encode_command call each, back to back."""
    from vorn.core.encode import encode_command

    return b"".join(encode_command(c, a) for c, a in pairs)


# --- Allocation failures ---------------------------------------------------------


def nomemory_capi() -> Any:
    """_testcapi with set_nomemory, or the test is skipped (failed under CI)."""
    try:
        import _testcapi
    except ImportError:
        _testcapi = None
    if _testcapi is not None and hasattr(_testcapi, "set_nomemory"):
        return _testcapi
    reason = "_testcapi.set_nomemory is not available on this interpreter"
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


def allocations_needed(call: Callable[[], object], limit: int = 10) -> int:
    """The fewest allocations call() succeeds with, every later one failing."""
    capi = nomemory_capi()
    for allowed in range(limit):
        for _ in range(3):
            call()  # warm caches and free lists
        capi.set_nomemory(allowed)
        try:
            call()
        except MemoryError:
            continue
        finally:
            capi.remove_mem_hooks()
        return allowed
    raise AssertionError(f"still failing with {limit} allocations")


# --- Child processes -----------------------------------------------------------------


def child_env() -> dict[str, str]:
    """The environment of a child: this one, with the project root importable
    (so ``tests.*`` resolves; the package itself is under src/, so nothing
    there shadows the installed vorn)."""
    path = os.environ.get("PYTHONPATH")
    return {**os.environ, "PYTHONPATH": str(ROOT) if not path else f"{ROOT}{os.pathsep}{path}"}


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """One mypy cache for the session's runs: each run would otherwise read
    the standard library's stubs again, most of its time (minutes under
    emulation). mypy checks a cached module against its source and options,
    so a run sees its own files as they are."""
    return tmp_path_factory.mktemp("mypy-cache")


def run_mypy(args: list[str], mypypath: Path, cache: Path) -> tuple[str, str, int]:
    """mypy's (stdout, stderr, status), run in a child with the cache
    directory ``cache``: run in the test process it keeps its caches, some
    280,000 objects that make every later collection slow."""
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cache), *args],
        env={**os.environ, "MYPYPATH": str(mypypath)},
        capture_output=True,
        text=True,
        timeout=600,
    )
    return done.stdout, done.stderr, done.returncode


def run_child(
    *, code: str | None = None, module: str | None = None, args: Iterable[str] = (), timeout: float = 120
) -> subprocess.CompletedProcess[str]:
    """Runs ``python -c code`` or ``python -m module`` with args in a new
    interpreter, so that a crash fails one test and not the session. Returns
    the finished process; a non-zero exit fails the test, with its output."""
    command = [sys.executable, "-c", textwrap.dedent(code)] if code is not None else [sys.executable, "-m", module]
    child = subprocess.run([*command, *args], capture_output=True, text=True, timeout=timeout, env=child_env())
    assert child.returncode == 0, f"exit {child.returncode}\n{child.stdout[-3000:]}\n{child.stderr[-3000:]}"
    return child


# --- Sub-interpreters ------------------------------------------------------------------

# Defines run_in(kind, code): runs code in a new sub-interpreter of that kind
# and prints what it ended in, "ok" or "ExceptionName: message". The module is
# 3.11's and 3.12's _xxsubinterpreters or 3.13's _interpreters; before 3.12
# every sub-interpreter shares the GIL, so only "legacy" is asked for there.
SUBINTERPRETER = textwrap.dedent(
    """
    import re, sys
    if sys.version_info >= (3, 13):
        import _interpreters

        def run_in(kind, code):
            sub = _interpreters.create(kind)
            try:
                failure = _interpreters.run_string(sub, code)
            finally:
                _interpreters.destroy(sub)
            print("ok" if failure is None else f"{failure.type.__name__}: {failure.msg}")
    else:
        import _xxsubinterpreters

        def run_in(kind, code):
            sub = _xxsubinterpreters.create(isolated=kind == "isolated")
            try:
                _xxsubinterpreters.run_string(sub, code)
                print("ok")
            except _xxsubinterpreters.RunFailedError as error:
                # its text is "<class 'ImportError'>: message"
                print(re.sub(r"^<class '(?:\\w+\\.)*(\\w+)'>", r"\\1", str(error)))
            finally:
                _xxsubinterpreters.destroy(sub)
    """
)

# The import of a module in a sub-interpreter. An isolated one may not start
# processes, which an editable install's finder does to rebuild, so it loads
# the built file directly, found by the main interpreter; the interpreter's
# check on extension modules is the same either way.
IMPORT_IN = {
    "legacy": "import vorn.core.{name}",
    "isolated": (
        "import importlib.util as u; "
        "u.module_from_spec(u.spec_from_file_location('vorn.core.{name}', {origin!r}))"
    ),
}

KINDS = ["legacy", "isolated"] if sys.version_info >= (3, 12) else ["legacy"]

OWN_REFUSAL = (
    "ImportError: Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)


def run_with_interpreters(code: str) -> list[str]:
    """The lines a child prints that runs code with run_in() defined."""
    return run_child(code=SUBINTERPRETER + textwrap.dedent(code), timeout=60).stdout.splitlines()


# --- Hypothesis strategies for pipelines --------------------------------------------------


class Number(int):
    def __str__(self) -> str:
        return "n" + int.__repr__(self)


items = st.one_of(
    st.text(max_size=12),
    st.binary(max_size=12),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.booleans(),
    st.builds(Text, st.text(max_size=6)),
    st.builds(TextEncodes, st.text(max_size=6)),
    st.builds(Number, st.integers()),
    st.none(),
    st.floats(allow_nan=False),
    st.builds(bytearray, st.binary(max_size=4)),
)
commands = st.one_of(st.sampled_from(["get", "set", "delete", "del", ""]), st.text(max_size=6),
                     st.none(), st.builds(Text, st.text(max_size=3)), st.binary(max_size=3))


# --- Forked children -----------------------------------------------------------------------


def run_forked(fn: Callable[[], Any], timeout: int = 60) -> Any:
    """fn() in a forked copy of this process, so that a crash, a sanitizer's
    report or a hang (past `timeout` seconds) fails the test, not the session.
    Returns what fn returned; fn must return plain data (it is pickled)."""
    import pickle
    import signal
    import traceback

    import warnings

    read, write = os.pipe()
    with warnings.catch_warnings():
        # From 3.12 a fork beside other threads warns (a lock one of them
        # holds stays held in the child); the alarm below ends such a child.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child: never returns into the test session
        try:
            os.close(read)
            signal.alarm(timeout)
            try:
                payload = pickle.dumps(("returned", fn()))
            except BaseException:  # noqa: BLE001 - handed to the parent as text
                payload = pickle.dumps(("raised", traceback.format_exc()))
            with os.fdopen(write, "wb") as pipe:
                pipe.write(payload)
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        raise AssertionError(f"the child died of {signal.Signals(os.WTERMSIG(status)).name}")
    assert os.WEXITSTATUS(status) == 0 and data, f"the child exited with status {os.WEXITSTATUS(status)}"
    kind, value = pickle.loads(data)
    assert kind == "returned", f"the child raised:\n{value}"
    return value


# --- The encoders as one entry-point fixture ------------------------------------------------


class EntryPoint:
    """One of the encoders, given one (command, args) pair: encode_command(command,
    args), encode_pipeline([(command, args)]), or encode_parts([(command, args)],
    cutoff=0) with its parts joined (every bytes payload passed whole). Calls
    are made as ``tests.leakcases.Case`` objects, as the leak checks make them."""

    def __init__(self, name: str) -> None:
        self.name = name
        # the note a failure of the pair carries in a pipeline
        self.notes = None if name == "command" else ["while encoding pipeline element 0"]

    def __repr__(self) -> str:
        return self.name

    def case(self, command: Any, args: Any, raises: type[BaseException] | None = None) -> Any:
        from tests.leakcases import Case

        if self.name == "command":
            return Case(self.name, (command, args), raises=raises)
        return Case(self.name, ([(command, args)],), {"cutoff": 0} if self.name == "parts" else None,
                    raises=raises, pipeline=self.name == "pipeline", parts=self.name == "parts")

    def _joined(self, result: Any) -> bytes:
        if self.name == "parts":
            assert type(result) is list and all(type(p) is bytes for p in result)
            return b"".join(result)
        return result

    def encode(self, command: Any, args: Any) -> bytes:
        """The request, or the call's exception."""
        return self._joined(self.case(command, args).call()())

    def expected(self, command: Any, args: Any) -> bytes:
        """What the reference gives for the same call."""
        return self._joined(self.case(command, args).expected())


@pytest.fixture(params=["command", "pipeline", "parts"])
def entry(request: pytest.FixtureRequest) -> EntryPoint:
    """Each encoder in turn, for a behaviour that all three share."""
    return EntryPoint(request.param)


# --- Emulation -------------------------------------------------------------------


def kernel_machine() -> str | None:
    # The kernel's own name for the machine. Under user-mode emulation the
    # emulator answers uname() and platform.machine() for the guest, but this
    # file comes from the kernel itself.
    try:
        with open("/proc/sys/kernel/arch") as f:
            return f.read().strip()
    except OSError:
        return None


def under_emulation() -> bool:
    kernel = kernel_machine()
    return kernel is not None and kernel != platform.machine()


def examples(count: int) -> int:
    """A property test's number of examples: ``count``, or a quarter of it under
    emulation, where Python runs some forty times slower, or half of it on the
    sanitized build (VORN_SANITIZED=1), where it runs about three times slower.
    The emulated run is there for the other processor's code, which the text
    tests at each level and the kernels' own check of some 930,000 strings
    cover there; the sanitized run for memory errors, which the fuzzers'
    corpus, replayed on that build, looks for with random inputs too. Every
    other run draws them all."""
    if under_emulation():
        return count // 4
    if os.environ.get("VORN_SANITIZED") == "1":
        return count // 2
    return count


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "native_only(what): reads WHAT (the stack, a clock), which an emulator fakes; "
        "skipped under emulation")
    # A lane that runs under emulation says so, and the suite must then see it,
    # or the tests above would run and fail there for nothing.
    if os.environ.get("VORN_EMULATED") == "1" and not under_emulation():
        raise pytest.UsageError(
            f"VORN_EMULATED=1, but the kernel runs {platform.machine()} itself "
            f"(/proc/sys/kernel/arch: {kernel_machine()})")


def pytest_runtest_setup(item: pytest.Item) -> None:
    marker = item.get_closest_marker("native_only")
    if marker is not None and under_emulation():
        pytest.skip(f"under emulation ({platform.machine()} on a {kernel_machine()} kernel), "
                    f"{marker.args[0]} reads nothing true")


@pytest.fixture
def emulated() -> bool:
    """Whether this process runs under user-mode emulation of another machine."""
    return under_emulation()
