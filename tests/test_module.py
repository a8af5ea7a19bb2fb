"""The module object: namespace, function attributes, re-import, interpreters."""

import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import types
from pathlib import Path

import pytest

import vorn.core.encode as encode
import vorn.core.pipeline as pipeline
from tests.conftest import IMPORT_IN, KINDS, OWN_REFUSAL, run_with_interpreters


def test_namespace():
    names = [n for n in vars(encode) if n not in ("__name__", "__doc__", "__package__",
                                                   "__loader__", "__spec__", "__file__")]
    assert names == ["__builtins__", "encode_command", "__test__"]
    assert encode.__builtins__ is importlib.import_module("builtins")
    assert encode.__test__ == {}
    assert encode.__doc__ is None
    assert encode.__name__ == "vorn.core.encode"


def test_function_object():
    f = encode.encode_command
    assert type(f) is types.BuiltinFunctionType
    assert f.__name__ == "encode_command"
    assert f.__qualname__ == "encode_command"
    assert f.__module__ == "vorn.core.encode"
    assert f.__self__ is None
    assert f.__doc__ is None


def test_reimport_gives_same_module():
    module = sys.modules.pop("vorn.core.encode")
    namespace = dict(vars(module))
    try:
        again = importlib.import_module("vorn.core.encode")
        assert again is module
        # executed once only: the namespace holds the very same objects
        assert vars(again) == namespace
        assert all(vars(again)[name] is namespace[name]
                   for name in ("__builtins__", "encode_command", "__test__"))
    finally:
        sys.modules["vorn.core.encode"] = module


@pytest.mark.parametrize("name", ["encode", "pipeline"])
def test_exit_function_table_full(name):
    # Initialisation registers a function for the runtime's end; with the
    # table of such functions full, the import fails cleanly, and again.
    code = textwrap.dedent(
        f"""
        import ctypes, importlib
        at_exit = ctypes.pythonapi.Py_AtExit
        at_exit.argtypes = [ctypes.c_void_p]
        getpid = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)  # harmless at exit
        while at_exit(getpid) == 0:
            pass
        for _ in range(2):
            try:
                importlib.import_module("vorn.core.{name}")
            except ImportError as error:
                print(type(error).__name__, error)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"ImportError vorn.core.{name}: too many exit functions"] * 2


def test_package_import_does_not_load_extension():
    # nor the metadata reader, which only __version__ needs
    code = """
        import sys
        before = 'importlib.metadata' in sys.modules
        import vorn, vorn.core
        print('vorn.core.encode' in sys.modules, 'importlib.metadata' in sys.modules and not before)
        print(vorn.__version__ == __import__('importlib.metadata').metadata.version('vorn'), '__version__' in dir(vorn))
        """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["False False", "True True"]


@pytest.mark.parametrize("kind", KINDS)
def test_second_interpreter_refused(kind):
    code = f"""
        import importlib.util
        import vorn.core.encode
        origin = importlib.util.find_spec("vorn.core.encode").origin
        run_in({kind!r}, {IMPORT_IN[kind]!r}.format(name="encode", origin=origin))
        import importlib, sys
        del sys.modules["vorn.core.encode"]
        print(importlib.import_module("vorn.core.encode").encode_command("get", ("k",)))
        """
    refusal, call = run_with_interpreters(code)
    if kind == "legacy":
        assert refusal == OWN_REFUSAL
    else:
        # refused by the interpreter, before the module's own check runs
        assert refusal.startswith("ImportError: ") and refusal != OWN_REFUSAL
        assert "does not support loading in subinterpreters" in refusal
    assert call == repr(b"3\nget\n1\nk\n\n")


def test_sub_interpreter_first_then_main_refused():
    # whichever interpreter creates the module first keeps it
    code = """
        run_in("legacy", "import vorn.core.encode")
        try:
            import vorn.core.encode
        except ImportError as error:
            print(f"{type(error).__name__}: {error}")
        """
    assert run_with_interpreters(code) == ["ok", OWN_REFUSAL]


@pytest.mark.parametrize("order", ["first-second", "second-first"])
def test_fresh_module_objects(order):
    # two module objects made before either is initialised: each one executed
    # is initialised and becomes the process's module; the older keeps working
    code = textwrap.dedent(
        f"""
        import importlib.util, sys
        spec = importlib.util.find_spec("vorn.core.encode")
        objects = {{"first": importlib.util.module_from_spec(spec),
                    "second": importlib.util.module_from_spec(spec)}}
        assert objects["first"] is not objects["second"]
        names = {order!r}.split("-")
        for name in names:
            spec.loader.exec_module(objects[name])
        latest = objects[names[-1]]
        assert importlib.util.module_from_spec(spec) is latest
        for name in names:
            module = objects[name]
            print(name, [n for n in vars(module) if not n.startswith("__") or n in
                         ("__builtins__", "__test__")],
                  module.encode_command("delete", ("k", 7)))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    first, second = order.split("-")
    row = "['__builtins__', 'encode_command', '__test__'] " + repr(b"3\ndel\n1\nk\n1\n7\n\n")
    assert out.stdout.splitlines() == [f"{first} {row}", f"{second} {row}"]


EMBED = r"""
#include <Python.h>
#include <stdio.h>

/* Three runtimes, one after the other, in one process: each imports the
   module and runs the check given as argv[1]. */
int main(int argc, char **argv)
{
    if (argc != 2) {
        return 2;
    }
    for (int round = 1; round <= 3; ++round) {
        Py_Initialize();
        int failed = PyRun_SimpleString(argv[1]) != 0;
        if (Py_FinalizeEx() < 0) {
            failed = 1;
        }
        printf("round %d %s\n", round, failed ? "failed" : "ok");
        fflush(stdout);
        if (failed) {
            return 1;
        }
    }
    return 0;
}
"""

# The extension is loaded by its path: the package's own __init__ reads the
# installed metadata, whose imports (email.message) 3.12.1 cannot initialise
# a second time.
ROUND = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("vorn.core.encode", {path!r})
m = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = m
spec.loader.exec_module(m)
print(m.encode_command("delete", ("k", 7, True, "\\xe9", b"raw")), flush=True)
spec = importlib.util.spec_from_file_location("vorn.core.pipeline", {pipeline!r})
p = importlib.util.module_from_spec(spec)
spec.loader.exec_module(p)
print(p.encode_pipeline([("delete", ("k",)), ("get", ("\\xe9",))]), flush=True)
# Keywords bind by this runtime's parameter names.
print(m.encode_command(args=("k",), command="get") + p.encode_parts([("get", ())], cutoff=0)[0],
      flush=True)
# Made by this runtime: the function's module name is its interned string.
print(m.encode_command.__module__ is sys.intern("vorn.core.encode"))
try:
    import _testcapi
    _testcapi.set_nomemory
except (ImportError, AttributeError):
    pass
else:
    # The fast paths work again: the request is the only allocation.
    args = ("k", "\\xe9", 7, True)
    m.encode_command("set", args)
    alone = False
    _testcapi.set_nomemory(1)
    try:
        m.encode_command("set", args)
        alone = True
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    print("one allocation" if alone else "more allocations")
    pairs = (("set", args), ("get", ("k",)))
    p.encode_pipeline(pairs)
    alone = False
    _testcapi.set_nomemory(1)
    try:
        p.encode_pipeline(pairs)
        alone = True
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    print("one allocation" if alone else "more allocations")
"""


def embedding_tools():
    """The running interpreter's python3.X-config and a C compiler, or a reason."""
    name = f"python{sys.version_info.major}.{sys.version_info.minor}{sys.abiflags}-config"
    config = Path(sys.base_prefix) / "bin" / name
    compiler = shutil.which(sysconfig.get_config_var("CC").split()[0] or "cc") or shutil.which("cc")
    if not config.is_file():
        return None, f"no {name} beside the interpreter in {config.parent}"
    if not compiler:
        return None, "no C compiler"
    return (str(config), compiler), None


def test_state_forgotten_when_the_runtime_finalises(tmp_path):
    # After Py_FinalizeEx the next runtime imports a working module, not the
    # finalised runtime's emptied one.
    tools, reason = embedding_tools()
    if tools is None:
        pytest.skip(reason)
    config, compiler = tools
    flags = subprocess.run([config, "--cflags", "--embed", "--ldflags"], capture_output=True,
                           text=True, check=True).stdout.split()
    source = tmp_path / "rounds.c"
    source.write_text(EMBED)
    program = tmp_path / "rounds"
    subprocess.run([compiler, str(source), "-o", str(program), *flags], check=True,
                   capture_output=True)
    check = ROUND.format(path=encode.__file__, pipeline=pipeline.__file__)
    env = dict(os.environ, PYTHONHOME=sys.base_prefix)
    out = subprocess.run([str(program), check], capture_output=True, text=True, timeout=120,
                         env=env)
    request = repr(b"3\ndel\n1\nk\n1\n7\n4\nTrue\n2\n\xc3\xa9\n3\nraw\n\n")
    try:
        import _testcapi

        fast = ["one allocation"] * 2 if hasattr(_testcapi, "set_nomemory") else []
    except ImportError:
        fast = []
    requests = repr(b"3\ndel\n1\nk\n\n3\nget\n2\n\xc3\xa9\n\n")
    keywords = repr(b"3\nget\n1\nk\n\n3\nget\n\n")
    rounds = [[request, requests, keywords, "True", *fast, f"round {n} ok"] for n in (1, 2, 3)]
    assert out.stdout.splitlines() == [line for lines in rounds for line in lines], out.stderr
    assert out.returncode == 0, out.stderr


# --- vorn.core.wire: isolated, so any interpreter may load it ------------------

WIRE_IN_SUB = (
    "import importlib.util as u; "
    "spec = u.spec_from_file_location('vorn.core.wire', {origin!r}); "
    "wire = u.module_from_spec(spec); spec.loader.exec_module(wire); "
    "r = wire.RequestReader(max_blocks=1); r.feed(b'3\\nget\\n\\n'); "
    "assert r.gets() == [b'get']; assert wire.split_request(b'0\\n\\n\\n') == [b'']"
)


def test_wire_in_sub_interpreters_and_main():
    # Each interpreter gets its own module and reader type; nothing is shared,
    # and a reader made before works after the others have come and gone.
    code = f"""
        import importlib.util
        from vorn.core.wire import RequestReader
        reader = RequestReader()
        reader.feed(b"3\\nset\\n")
        origin = importlib.util.find_spec("vorn.core.wire").origin
        for kind in {KINDS!r}:
            run_in(kind, {WIRE_IN_SUB!r}.format(origin=origin))
        import vorn.core.wire as wire
        assert type(reader) is wire.RequestReader
        reader.feed(b"\\n")
        print(reader.gets())
        """
    assert run_with_interpreters(code) == ["ok"] * len(KINDS) + ["[b'set']"]


def test_wire_module_objects_are_independent():
    code = """
        import importlib.util
        spec = importlib.util.find_spec("vorn.core.wire")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        spec.loader.exec_module(second)
        assert first.RequestReader is not second.RequestReader
        print(first.split_request(b"1\\nx\\n\\n"), second.split_request(b"1\\ny\\n\\n"))
        """
    assert run_with_interpreters(code) == ["[b'x'] [b'y']"]
