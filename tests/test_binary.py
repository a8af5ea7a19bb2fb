"""Each built extension links only the C library and exports only its entry point."""

import os
import shutil
import subprocess

import pytest

import vorn.core.encode
import vorn.core.send
import vorn.core.wire

pytestmark = [
    pytest.mark.skipif(os.environ.get("VORN_SANITIZED") == "1",
                       reason="a sanitizer build links its runtimes"),
    pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("nm") is None,
                       reason="needs binutils"),
]


modules = pytest.mark.parametrize("module", [vorn.core.encode, vorn.core.send, vorn.core.wire],
                                  ids=lambda m: m.__name__)


def run(module, *cmd):
    return subprocess.run([*cmd, module.__file__], capture_output=True, text=True, check=True).stdout


@modules
def test_needs_only_libc(module):
    needed = [line.split("[")[1].rstrip("]") for line in run(module, "readelf", "-d").splitlines()
              if "(NEEDED)" in line]
    assert needed == ["libc.so.6"]


@modules
def test_exports_only_entry_point(module):
    exported = [line.split()[-1] for line in run(module, "nm", "-D", "--defined-only").splitlines()
                if line.strip()]
    assert exported == ["PyInit_" + module.__name__.rsplit(".", 1)[1]]
