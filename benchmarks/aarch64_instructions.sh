#!/usr/bin/env bash
# Instructions per character of each aarch64 text kernel, scalar and NEON,
# for each storage kind: counted, not timed. The kernels are cross-compiled
# (Debian's g++-aarch64-linux-gnu, the Python headers of .ci/arm64.sh's
# bookworm chroot) into one static program, which qemu runs one instruction
# per translation block, logging each; (a run over 2N characters) minus (a
# run over N), less the same for the set-up alone, over N.
#   bash benchmarks/aarch64_instructions.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sysroot="$root/build/arm64/bookworm"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
[ -f "$sysroot/usr/include/python3.11/Python.h" ] || { echo "no chroot: run .ci/arm64.sh first" >&2; exit 1; }
aarch64-linux-gnu-g++ -std=c++17 -O3 -static -fno-exceptions -fno-rtti -DNDEBUG -Wall -Wextra \
    -isystem "$sysroot/usr/include/python3.11" -idirafter "$sysroot/usr/include" -I"$root/src/vorn/core" \
    "$root/benchmarks/aarch64_kernel.cpp" -o "$tmp/kernel"

executed() {  # instructions of one run
    qemu-aarch64-static -singlestep -d nochain,exec -D "$tmp/log" "$tmp/kernel" "$@"
    grep -c '^Trace' "$tmp/log"
}
per_char() {  # LEVEL OP KIND PATTERN
    local n=1600
    echo "$1 $2 $3 $4" | awk -v a="$(executed "$1" "$2" "$3" "$n" "$4")" -v b="$(executed "$1" "$2" "$3" $((2 * n)) "$4")" \
        -v c="$(executed "$1" none "$3" "$n" "$4")" -v d="$(executed "$1" none "$3" $((2 * n)) "$4")" -v n="$n" \
        '{ printf "%.2f", ((b - a) - (d - c)) / n }'
}

printf '| storage | text | scalar size | NEON size | scalar write | NEON write |\n|---|---|---|---|---|---|\n'
while read -r kind pattern text; do
    printf '| %s-byte | %s | %s | %s | %s | %s |\n' "$kind" "$text" \
        "$(per_char scalar size "$kind" "$pattern")" "$(per_char neon size "$kind" "$pattern")" \
        "$(per_char scalar write "$kind" "$pattern")" "$(per_char neon write "$kind" "$pattern")"
done <<'ROWS'
1 e9 é
1 61,e9 aé
2 436 ж
2 20,436,436,436 ␠жжж
2 65e5 日
2 20,65e5,65e5,65e5 ␠日日日
4 1f600 😀
4 61,1f600 a😀
4 65e5 日 (in 4-byte storage, beside an astral character)
ROWS
