#!/usr/bin/env bash
# Differential fuzzing with atheris of the native modules against the tests'
# pure-Python references: vorn.core.encode (fuzz/fuzz_encode.py, against
# tests/reference.py) and vorn.core.wire (fuzz/fuzz_wire.py, against
# tests/wire_reference.py).
#
#   bash .ci/fuzz.sh                  # bounded run: 60 s + 45 s of fuzzing, then replays
#   VORN_FUZZ_SECONDS=3600 bash .ci/fuzz.sh            # the long run, an hour each
#   VORN_FUZZ_SECONDS=3600 VORN_FUZZ_JOBS=8 bash .ci/fuzz.sh   # long, 8 processes
#                                      (their logs: build/fuzz-artifacts/<target>-job-N.log)
#
# Steps, for each harness in turn:
#  1. fuzz the release build with libFuzzer for $VORN_FUZZ_SECONDS (default
#     60 for encode) or $VORN_FUZZ_WIRE_SECONDS (default: $VORN_FUZZ_SECONDS
#     if set, else 45, for wire), keeping the corpus in $VORN_FUZZ_CORPUS
#     (default build/fuzz-corpus) or $VORN_FUZZ_WIRE_CORPUS (default
#     build/fuzz-corpus-wire), kept between local runs, fresh in CI;
#  2. if the sanitizer venv of .ci/sanitize.sh exists ($VORN_SANITIZE_VENV,
#     default build/asan-venv), replay that whole corpus there under
#     AddressSanitizer + UBSan. (libFuzzer's coverage hooks cannot work with
#     gcc's sanitizer runtime preloaded, so that step is a plain loop.)
#
# The release build: the interpreter $VORN_PYTHON if set (it must have vorn
# installed; atheris is added to it), else a venv of its own at
# $VORN_RELEASE_VENV (default build/release-venv) with a regular install of the
# tree (build dir build/release).
#
# A finding prints the call that repeats it and leaves crash-<sha1> in
# build/fuzz-artifacts/; `PYTHONPATH=. python fuzz/fuzz_encode.py build/fuzz-artifacts/crash-…`
# (or fuzz_wire.py) runs that one input again. Exits non-zero on any finding
# or crash.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${VORN_FUZZ_JOBS:-1}"
artifacts="$root/build/fuzz-artifacts"
san_venv="${VORN_SANITIZE_VENV:-$root/build/asan-venv}"
pip_flags=(-q --disable-pip-version-check)

if [ -n "${VORN_PYTHON:-}" ]; then
    py="$VORN_PYTHON"
else
    venv="${VORN_RELEASE_VENV:-$root/build/release-venv}"
    if [ ! -x "$venv/bin/python" ]; then
        "${VORN_BASE_PYTHON:-python3}" -m venv "$venv"
    fi
    py="$venv/bin/python"
    "$py" -m pip install "${pip_flags[@]}" 'meson-python>=0.15' 'meson>=1.1' ninja
    (cd "$root" && "$py" -m pip install "${pip_flags[@]}" --no-build-isolation --no-deps \
        --force-reinstall -Cbuild-dir=build/release .)
fi
install_atheris() {
    "$1" -c 'import atheris' 2>/dev/null || "$1" -m pip install "${pip_flags[@]}" atheris
}
install_atheris "$py"

mkdir -p "$artifacts"
# Run from an empty directory, so the installed package is what gets imported.
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
if [ -x "$san_venv/bin/python" ]; then
    install_atheris "$san_venv/bin/python"
fi

# fuzz_target NAME SECONDS CORPUS: fuzz fuzz/fuzz_NAME.py, then replay its corpus.
fuzz_target() {
    local name="$1" seconds="$2" corpus="$3"
    local harness="$root/fuzz/fuzz_$name.py"
    # the reference models are the package tests, found from the root
    export PYTHONPATH="$root"
    mkdir -p "$corpus"
    echo "== fuzz $name: $seconds s x $jobs process(es) on the release build ($py), corpus $corpus"
    local fuzz_flags=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096
                      -print_final_stats=1 -artifact_prefix="$artifacts/")
    if [ "$jobs" -le 1 ]; then
        (cd "$workdir" && "$py" "$harness" "${fuzz_flags[@]}" "$corpus")
    else
        # Independent processes sharing one corpus directory (libFuzzer's own
        # -jobs would run the script as a program, outside this interpreter).
        local pids=() i failed=0
        for i in $(seq 1 "$jobs"); do
            (cd "$workdir" && exec "$py" "$harness" "${fuzz_flags[@]}" "$corpus") \
                >"$artifacts/$name-job-$i.log" 2>&1 &
            pids+=("$!")
        done
        for i in "${!pids[@]}"; do
            local log="$artifacts/$name-job-$((i + 1)).log"
            if ! wait "${pids[$i]}"; then
                failed=1
                echo "== fuzz $name: process $((i + 1)) failed; its log:" >&2
                grep -v '^INFO: Instrumenting' "$log" | tail -60 >&2
            fi
            grep '^stat::number_of_executed_units\|^stat::average_exec_per_sec' "$log" \
                | sed "s/^/process $((i + 1)) /"
        done
        [ "$failed" -eq 0 ]
    fi

    if [ -x "$san_venv/bin/python" ]; then
        echo "== fuzz $name: replaying $(ls "$corpus" | wc -l) corpus inputs under ASan+UBSan ($san_venv)"
        (cd "$workdir" && env \
            PYTHONMALLOC=malloc \
            ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
            "$san_venv/bin/python" "$harness" --replay "$corpus")
    elif [ "${CI:-}" = true ]; then
        echo "== fuzz $name: error: no sanitizer venv at $san_venv to replay the corpus in; CI=true needs it" >&2
        return 1
    else
        echo "== fuzz $name: no sanitizer venv at $san_venv (run .ci/sanitize.sh first); replay skipped"
    fi
}

fuzz_target encode "${VORN_FUZZ_SECONDS:-60}" "${VORN_FUZZ_CORPUS:-$root/build/fuzz-corpus}"
fuzz_target wire "${VORN_FUZZ_WIRE_SECONDS:-${VORN_FUZZ_SECONDS:-45}}" \
    "${VORN_FUZZ_WIRE_CORPUS:-$root/build/fuzz-corpus-wire}"
echo "== fuzz: no findings"
