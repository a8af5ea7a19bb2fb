"""Each extension module the build installed needs only the C library and
exports only its entry point. The modules are found on disk, so a new one is
checked from its first build."""

import importlib.machinery
import importlib.util
import os
import pkgutil
import shutil
import subprocess
from pathlib import Path

import pytest

import vorn

pytestmark = [
    pytest.mark.skipif(os.environ.get("VORN_SANITIZED") == "1",
                       reason="a sanitizer build links its runtimes"),
    pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("nm") is None,
                       reason="needs binutils"),
]


def built_modules() -> list[Path]:
    """The file of every extension module in the package, as the import
    system finds them (an editable install keeps them in its build folder)."""
    found = []
    for info in pkgutil.walk_packages(vorn.__path__, "vorn."):
        origin = importlib.util.find_spec(info.name).origin
        if origin and origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            found.append(Path(origin))
    return sorted(found)


BUILT = built_modules()
modules = pytest.mark.parametrize("path", BUILT, ids=[p.name.split(".")[0] for p in BUILT])



def test_every_native_module_is_found():
    # the glob must see the modules the package is known to have, or it checks nothing
    import vorn.core.encode, vorn.core.pipeline, vorn.core.send, vorn.core.wire  # noqa: E401

    names = {p.name.split(".")[0] for p in BUILT}
    assert {"encode", "pipeline", "send", "wire"} <= names
    assert {m.__file__ for m in (vorn.core.encode, vorn.core.pipeline, vorn.core.send, vorn.core.wire)} <= set(map(str, BUILT))


def run(path, *cmd):
    return subprocess.run([*cmd, str(path)], capture_output=True, text=True, check=True).stdout


@modules
def test_needs_only_libc(path):
    needed = [line.split("[")[1].rstrip("]") for line in run(path, "readelf", "-d").splitlines()
              if "(NEEDED)" in line]
    assert needed == ["libc.so.6"]


@modules
def test_exports_only_entry_point(path):
    exported = [line.split()[-1] for line in run(path, "nm", "-D", "--defined-only").splitlines()
                if line.strip()]
    assert exported == ["PyInit_" + path.name.split(".")[0]]
