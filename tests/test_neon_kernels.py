"""The NEON text kernels against a plain UTF-8 encoder (tests/neon_kernels.cpp).

The check is one program built with the kernels alone: on aarch64 with the
compiler that builds vorn, and elsewhere with Debian's cross compiler
(g++-aarch64-linux-gnu), run under qemu-aarch64-static as a static program.
Elsewhere without those two it is skipped; on aarch64 under CI=true a missing
compiler fails it.
"""

from __future__ import annotations

import os
import platform
import shutil
import subprocess
import sysconfig

import pytest

from tests.conftest import ROOT


def test_neon_kernels_write_what_a_plain_encoder_writes(tmp_path):
    native = platform.machine() in ("aarch64", "arm64")
    compiler = os.environ.get("CXX", "g++") if native else "aarch64-linux-gnu-g++"
    runner = [] if native else ["qemu-aarch64-static"]
    missing = [tool for tool in [compiler, *runner] if not shutil.which(tool)]
    if missing:
        reason = f"{' and '.join(missing)} not found"
        if native and os.environ.get("CI"):
            pytest.fail(reason)
        pytest.skip(reason)
    program = tmp_path / "neon_kernels"
    # Cross-compiled, the kernels take this interpreter's headers for their
    # types alone (Py_ssize_t, Py_UCS1..4), which are those of every 64-bit
    # Linux; the program calls nothing of the interpreter's.
    built = subprocess.run(
        [compiler, "-std=c++17", "-O2", "-fno-exceptions", "-fno-rtti", "-Wall", "-Wextra", "-Werror",
         *([] if native else ["-static"]), "-isystem", sysconfig.get_paths()["include"],
         "-I", str(ROOT / "src/vorn/core"), str(ROOT / "tests/neon_kernels.cpp"), "-o", str(program)],
        capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    child = subprocess.run([*runner, str(program)], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.endswith(" strings checked, 0 disagreements\n"), child.stdout
