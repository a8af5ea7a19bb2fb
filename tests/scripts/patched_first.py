"""The encoder created and executed while str's encode is patched:

    python -m tests.scripts.patched_first function|bytes-method|context-method

Prints the outcome of a call, and whether it agrees with the reference."""

import contextvars
import ctypes
import gc
import importlib.util
import sys

import vorn.core  # noqa: F401  the packages, found before str is patched
from tests import reference

# Whatever finds the module (an editable install's loader runs Python code,
# and may even rebuild) does so now; only creating and executing the module
# happen while str is patched.
spec = importlib.util.find_spec("vorn.core.encode")

real = gc.get_referents(str.__dict__)[0]
builtin = real["encode"]
SAME = b"<the command>"


def encode(self, *args):
    return SAME if str.__str__(self) == "c" else b"<" + builtin(self, *args) + b">"


patches = {
    "function": encode,
    # method descriptors of other types, whose addresses lie on either side of str's
    "bytes-method": bytes.__dict__["decode"],
    "context-method": contextvars.Context.__dict__["copy"],
}


def modified():
    ctypes.pythonapi.PyType_Modified(ctypes.py_object(str))


def outcome(call):
    try:
        return call()
    except Exception as exc:
        return type(exc).__name__, str(exc)


def untagged(call):
    modified()  # and no lookup since: the type carries no version tag at the call
    return outcome(call)


real["encode"] = patches[sys.argv[1]]
modified()
try:
    module = importlib.util.module_from_spec(spec)  # created and executed while str is patched
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    encode_command = module.encode_command

    items = ("abc", "caf\xe9", 7, True, b"raw")
    before = sys.getrefcount(SAME)
    mine = outcome(lambda: encode_command("c", items))  # str's tag as the module saw it
    kept = sys.getrefcount(SAME) - before
    mine_untagged = untagged(lambda: encode_command("c", items))
    theirs = outcome(lambda: reference.encode_command("c", items))
finally:
    real["encode"] = builtin
    modified()
print(repr(mine))
print(mine == mine_untagged == theirs, kept)
