#!/usr/bin/env bash
# Runs the test suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension.
#
#   bash .ci/sanitize.sh                    # the whole suite
#   bash .ci/sanitize.sh -x -k threads      # extra pytest arguments
#
# The build lives in a venv of its own at $VORN_SANITIZE_VENV (default
# build/asan-venv), made by the ordinary interpreter ($VORN_BASE_PYTHON,
# default python3), holding the build requirements, the test extra and a
# regular (not editable: that one would rebuild itself on import, under the
# preloaded runtime) install built in build/asan. .ci/fuzz.sh replays its
# corpus in the same venv.
#
# Exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_python="${VORN_BASE_PYTHON:-python3}"
pip_flags=(-q --disable-pip-version-check)

# Run from an empty directory so that nothing there shadows the installed
# package; pytest still takes its settings from the tree's pyproject.toml.
# --capture=sys leaves file descriptor 2 alone, so a sanitizer report printed
# just before the process dies is not lost in a capture file.
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
pytest_args=(-q -p no:cacheprovider --capture=sys "$root/tests" "$@")

# The build requirements and the test extra, as pyproject.toml lists them.
requirements() {
    "$base_python" - "$root/pyproject.toml" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    meta = tomllib.load(f)
print("\n".join(meta["build-system"]["requires"] + meta["project"]["optional-dependencies"]["test"]))
PY
}

# make_venv DIR BUILD_DIR [meson setup options...]: a venv with the tree installed.
make_venv() {
    local venv="$1" build_dir="$2"
    shift 2
    local setup=()
    for option in "$@"; do
        setup+=("-Csetup-args=$option")
    done
    if [ ! -x "$venv/bin/python" ]; then
        "$base_python" -m venv "$venv"
    fi
    requirements >"$workdir/requirements.txt"
    "$venv/bin/python" -m pip install "${pip_flags[@]}" -r "$workdir/requirements.txt"
    (cd "$root" && "$venv/bin/python" -m pip install "${pip_flags[@]}" \
        --no-build-isolation --no-deps --force-reinstall \
        "-Cbuild-dir=$build_dir" ${setup[@]+"${setup[@]}"} .)
}

run_asan() {
    local venv="${VORN_SANITIZE_VENV:-$root/build/asan-venv}"
    echo "== sanitize: building with -fsanitize=address,undefined into $venv"
    # -fno-sanitize-recover makes every UBSan report fatal even without
    # UBSAN_OPTIONS; b_lundef=false is what clang needs, harmless with gcc.
    make_venv "$venv" build/asan \
        -Db_sanitize=address,undefined -Db_lundef=false \
        "-Dcpp_args=-g -fno-omit-frame-pointer -fno-sanitize-recover=all"
    local py="$venv/bin/python"

    # The modules must really be instrumented, or the run proves nothing.
    # (Found, not imported: without the runtime preloaded the import aborts.)
    local module so needed
    for module in vorn.core.encode vorn.core.wire; do
        so="$(cd "$workdir" && "$py" -c "import importlib.util as u; print(u.find_spec('$module').origin)")"
        case "$so" in
            "$venv"/*) ;;
            *) echo "sanitize: $module resolves to $so, not to $venv" >&2; return 1 ;;
        esac
        needed="$(readelf -d "$so")"
        if ! grep -q 'NEEDED.*libasan' <<<"$needed" || ! grep -q 'NEEDED.*libubsan' <<<"$needed"; then
            echo "sanitize: $so does not link the sanitizer runtimes" >&2
            echo "$needed" >&2
            return 1
        fi
    done

    # The ASan runtime must be first in the process; libubsan loads as an
    # ordinary dependency of the module. pymalloc would hide small overflows
    # inside its arenas, so the plain allocator is used.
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

run_asan
echo "== sanitize: passed"
