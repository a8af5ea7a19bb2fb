#!/usr/bin/env bash
# Differential fuzzing of vorn.core.encode against the tests' pure-Python
# reference (fuzz/fuzz_encode.py), with atheris.
#
#   bash .ci/fuzz.sh                  # bounded run: 60 s of fuzzing, then a replay
#   VORN_FUZZ_SECONDS=3600 bash .ci/fuzz.sh            # the long run
#   VORN_FUZZ_SECONDS=3600 VORN_FUZZ_JOBS=8 bash .ci/fuzz.sh   # long, 8 processes
#                                      (their logs: build/fuzz-artifacts/job-N.log)
#
# Steps:
#  1. fuzz the release build for $VORN_FUZZ_SECONDS (default 60) with libFuzzer,
#     keeping the corpus in $VORN_FUZZ_CORPUS (default build/fuzz-corpus, kept
#     between local runs, fresh in CI);
#  2. if the sanitizer venv of .ci/sanitize.sh exists ($VORN_SANITIZE_VENV,
#     default build/asan-venv), replay the whole corpus there under
#     AddressSanitizer + UBSan. (libFuzzer's coverage hooks cannot work with
#     gcc's sanitizer runtime preloaded, so that step is a plain loop.)
#
# The release build: the interpreter $VORN_PYTHON if set (it must have vorn
# installed; atheris is added to it), else a venv of its own at
# $VORN_RELEASE_VENV (default build/release-venv) with a regular install of the
# tree (build dir build/release).
#
# A finding prints the call that repeats it and leaves crash-<sha1> in
# build/fuzz-artifacts/; `python fuzz/fuzz_encode.py build/fuzz-artifacts/crash-…`
# runs that one input again. Exits non-zero on any finding or crash.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${VORN_FUZZ_SECONDS:-60}"
jobs="${VORN_FUZZ_JOBS:-1}"
corpus="${VORN_FUZZ_CORPUS:-$root/build/fuzz-corpus}"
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

mkdir -p "$corpus" "$artifacts"
# Run from an empty directory, so the installed package is what gets imported.
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT

echo "== fuzz: $seconds s x $jobs process(es) on the release build ($py), corpus $corpus"
fuzz_flags=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096
            -print_final_stats=1 -artifact_prefix="$artifacts/")
if [ "$jobs" -le 1 ]; then
    (cd "$workdir" && "$py" "$root/fuzz/fuzz_encode.py" "${fuzz_flags[@]}" "$corpus")
else
    # Independent processes sharing one corpus directory (libFuzzer's own
    # -jobs would run the script as a program, outside this interpreter).
    pids=()
    for i in $(seq 1 "$jobs"); do
        (cd "$workdir" && exec "$py" "$root/fuzz/fuzz_encode.py" "${fuzz_flags[@]}" "$corpus") \
            >"$artifacts/job-$i.log" 2>&1 &
        pids+=("$!")
    done
    failed=0
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            failed=1
            echo "== fuzz: process $((i + 1)) failed; its log:" >&2
            grep -v '^INFO: Instrumenting' "$artifacts/job-$((i + 1)).log" | tail -60 >&2
        fi
        grep '^stat::number_of_executed_units\|^stat::average_exec_per_sec' \
            "$artifacts/job-$((i + 1)).log" | sed "s/^/process $((i + 1)) /"
    done
    [ "$failed" -eq 0 ]
fi

if [ -x "$san_venv/bin/python" ]; then
    echo "== fuzz: replaying $(ls "$corpus" | wc -l) corpus inputs under ASan+UBSan ($san_venv)"
    install_atheris "$san_venv/bin/python"
    (cd "$workdir" && env \
        PYTHONMALLOC=malloc \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
        "$san_venv/bin/python" "$root/fuzz/fuzz_encode.py" --replay "$corpus")
else
    echo "== fuzz: no sanitizer venv at $san_venv (run .ci/sanitize.sh first); replay skipped"
fi
echo "== fuzz: no findings"
