#!/usr/bin/env bash
# Runs the test suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension, then once more under `python -X dev` against the
# ordinary release build.
#
#   bash .ci/sanitize.sh                 # both steps
#   VORN_SANITIZE_STEPS=asan bash .ci/sanitize.sh   # sanitizer step only
#   VORN_SANITIZE_STEPS=dev  bash .ci/sanitize.sh   # -X dev step only
#
# The sanitizer build goes into its own virtual environment (made with the
# ordinary interpreter, python3 or $VORN_BASE_PYTHON) at $VORN_SANITIZE_VENV,
# default .venv-sanitize in the source tree; the build directory is
# build/asan. It is a regular install: an editable one would rebuild itself
# on import, with the sanitizer runtime preloaded into the compilers.
#
# The -X dev step uses the interpreter $VORN_PYTHON (default python3), which
# must already have the release build of vorn and the test extra installed.
#
# Pass extra pytest arguments after the script name, e.g. `-x -k bind`.
# Exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_SANITIZE_VENV:-$root/.venv-sanitize}"
base_python="${VORN_BASE_PYTHON:-python3}"
release_python="${VORN_PYTHON:-python3}"
steps="${VORN_SANITIZE_STEPS:-asan dev}"

# Run from an empty directory so that nothing there shadows the installed
# package; pytest still finds its settings in the source tree's pyproject.
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
pytest_args=(-q -p no:cacheprovider "$root/tests" "$@")

run_asan() {
    echo "== sanitize: building with -fsanitize=address,undefined into $venv"
    if [ ! -x "$venv/bin/python" ]; then
        "$base_python" -m venv "$venv"
    fi
    local py="$venv/bin/python"
    "$py" -m pip install -q --disable-pip-version-check \
        'meson-python>=0.15' 'meson>=1.1' ninja 'pytest>=7' 'hypothesis>=6'
    # -fno-sanitize-recover makes every UBSan report fatal even if
    # UBSAN_OPTIONS were lost on the way.
    (cd "$root" && "$py" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --no-deps --force-reinstall \
        -Cbuild-dir=build/asan \
        -Csetup-args=-Db_sanitize=address,undefined \
        -Csetup-args=-Db_lundef=false \
        "-Csetup-args=-Dcpp_args=-g -fno-omit-frame-pointer -fno-sanitize-recover=all" \
        .)

    # The installed module must really be instrumented, or the run proves nothing.
    local so
    # Found, not imported: without the runtime preloaded the import aborts.
    so="$(cd "$workdir" && "$py" -c 'import importlib.util as u; print(u.find_spec("vorn.core.encode").origin)')"
    case "$so" in
        "$venv"/*) ;;
        *) echo "sanitize: vorn.core.encode resolves to $so, not the sanitizer venv" >&2; return 1 ;;
    esac
    if ! readelf -d "$so" | grep -q 'NEEDED.*libasan' || ! readelf -d "$so" | grep -q 'NEEDED.*libubsan'; then
        echo "sanitize: $so is not linked against the sanitizer runtimes" >&2
        readelf -d "$so" >&2
        return 1
    fi

    # The ASan runtime must come first in the process; libubsan is loaded as
    # an ordinary dependency of the module. pymalloc would hide small
    # overflows inside its arenas, so the plain allocator is used.
    local asan_rt
    asan_rt="$(g++ -print-file-name=libasan.so)"
    echo "== sanitize: running the tests (LD_PRELOAD=$asan_rt)"
    (cd "$workdir" && env \
        VORN_SANITIZED=1 \
        PYTHONMALLOC=malloc \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        LD_PRELOAD="$asan_rt" \
        "$py" -m pytest "${pytest_args[@]}")
}

run_dev() {
    echo "== sanitize: running the tests under python -X dev ($release_python)"
    (cd "$workdir" && "$release_python" -X dev -m pytest "${pytest_args[@]}")
}

for step in $steps; do
    case "$step" in
        asan) run_asan ;;
        dev) run_dev ;;
        *) echo "sanitize: unknown step '$step'" >&2; exit 2 ;;
    esac
done
echo "== sanitize: all steps passed"
