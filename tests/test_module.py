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


def test_one_module_object_per_process():
    # two module objects created before either is initialised: the first one
    # initialised becomes the process's module, the other is refused
    code = textwrap.dedent(
        """
        import importlib.util
        spec = importlib.util.find_spec("vorn.core.encode")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            print(error)
        assert importlib.util.module_from_spec(spec) is first
        print(first.encode_command("get", ()))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "vorn.core.encode is already initialised in this process",
        repr(b"3\nget\n\n"),
    ]


# --- vorn.core.wire: isolated, so any interpreter may load it ------------------


def test_wire_in_sub_interpreters_and_main():
    # Each interpreter gets its own module and reader type; nothing is shared,
    # and a reader made in one works after the others have come and gone.
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        from vorn.core.wire import RequestReader
        reader = RequestReader()
        reader.feed(b"3\\nset\\n")
        script = '''
        import vorn.core.wire as wire
        r = wire.RequestReader(max_blocks=1)
        r.feed(b"3\\\\nget\\\\n\\\\n")
        assert r.gets() == [b"get"], r
        assert wire.split_request(b"0\\\\n\\\\n\\\\n") == [b""]
        '''
        for isolated in (False, True):
            sub = interpreters.create(isolated=isolated)
            interpreters.run_string(sub, script)
            interpreters.destroy(sub)
        import vorn.core.wire as wire
        assert type(reader) is wire.RequestReader
        reader.feed(b"\\n")
        print(reader.gets())
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[b'set']"]


def test_wire_module_objects_are_independent():
    code = textwrap.dedent(
        """
        import importlib.util
        spec = importlib.util.find_spec("vorn.core.wire")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        spec.loader.exec_module(second)
        assert first.RequestReader is not second.RequestReader
        print(first.split_request(b"1\\nx\\n\\n"), second.split_request(b"1\\ny\\n\\n"))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["[b'x']", "[b'y']"]
