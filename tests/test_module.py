"""The module object: namespace, function attributes, re-import, interpreters."""

import importlib
import subprocess
import sys
import textwrap
import types

import pytest

import vorn.core.encode as encode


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
    try:
        again = importlib.import_module("vorn.core.encode")
        assert again is module
        assert again.encode_command is module.encode_command
    finally:
        sys.modules["vorn.core.encode"] = module


def test_package_import_does_not_load_extension():
    code = "import sys, vorn, vorn.core; print('vorn.core.encode' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_second_interpreter_refused():
    # a crash in the sub-interpreter must fail this test only, so run in a child
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import vorn.core.encode
        # not isolated: an editable install may rebuild through a subprocess on import
        first = interpreters.create(isolated=False)
        try:
            interpreters.run_string(first, "import vorn.core.encode")
        except interpreters.RunFailedError as error:
            print(error)
        finally:
            interpreters.destroy(first)
        import importlib, sys
        del sys.modules["vorn.core.encode"]
        print(importlib.import_module("vorn.core.encode").encode_command("get", ("k",)))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines == [
        "<class 'ImportError'>: Interpreter change detected - this module can only be "
        "loaded into one interpreter per process.",
        repr(b"3\nget\n1\nk\n\n"),
    ]


def test_sub_interpreter_first_then_main_refused():
    # whichever interpreter creates the module first keeps it
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        sub = interpreters.create(isolated=False)
        interpreters.run_string(sub, "import vorn.core.encode")
        try:
            import vorn.core.encode
        except ImportError as error:
            print(error)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )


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
