#!/usr/bin/env bash
# Instructions per call of the `set` workload under callgrind:
# (program with a loop of N calls) minus (the same program with a loop of none), over N.
#   bash benchmarks/callgrind.sh [N] [encoder]    encoder: vorn (default), reference, hiredis, empty
# CALL='("mget", tuple(f"k{i}" for i in range(200)))' times that (command, args) in place of `set`.
set -euo pipefail
n=${1:-100000}
encoder=${2:-vorn}
python=${PYTHON:-python3}
python=$("$python" -c "import sys; print(sys.executable)")  # not a wrapper script such as a pyenv shim
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

total() {  # total instructions of one run with a loop of $1 calls
  PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file="$tmp/out.$1" \
    "$python" - "$1" "$encoder" "$here" >/dev/null 2>"$tmp/log.$1" <<'EOF'
import sys
n, encoder, here = int(sys.argv[1]), sys.argv[2], sys.argv[3]
import os
command, args = eval(os.environ.get("CALL") or '"set", ("user:1000", b"v" * 32)')
if encoder == "vorn":
    from vorn.core.encode import encode_command as f
elif encoder == "reference":
    sys.path.insert(0, here)
    from _reference import encode_command as f
elif encoder == "empty":  # a trivial C call: the cost of the loop and the call itself
    from operator import is_ as f
elif encoder == "hiredis":
    from hiredis import pack_command as f
else:
    sys.exit(f"unknown encoder {encoder}")


# Locals, so the loop itself costs little; hiredis takes one tuple.
def loop(n, f=f, command=command, args=args, packed=(command, *args)):
    if encoder == "hiredis":
        for _ in range(n):
            f(packed)
    else:
        for _ in range(n):
            f(command, args)


loop(1)  # imports and first-call work happen in both runs
loop(n)
EOF
  awk '/^(summary|totals):/ {print $2; exit}' "$tmp/out.$1"
}

with=$(total "$n")
without=$(total 0)
echo "$encoder ${CALL:-set}: $(( (with - without) / n )) instructions per call (loop included; N=$n: $with - $without)"
