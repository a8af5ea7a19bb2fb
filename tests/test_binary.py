"""The built extension links only the C library and exports only its entry point."""

import os
import shutil
import subprocess

import pytest

import vorn.core.encode as encode

pytestmark = [
    pytest.mark.skipif(os.environ.get("VORN_SANITIZED") == "1",
                       reason="a sanitizer build links its runtimes"),
    pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("nm") is None,
                       reason="needs binutils"),
]


def run(*cmd):
    return subprocess.run([*cmd, encode.__file__], capture_output=True, text=True, check=True).stdout


def test_needs_only_libc():
    needed = [line.split("[")[1].rstrip("]") for line in run("readelf", "-d").splitlines()
              if "(NEEDED)" in line]
    assert needed == ["libc.so.6"]


def test_exports_only_entry_point():
    exported = [line.split()[-1] for line in run("nm", "-D", "--defined-only").splitlines()
                if line.strip()]
    assert exported == ["PyInit_encode"]
