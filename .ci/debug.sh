#!/usr/bin/env bash
# Reference-leak and allocation-failure checks on Debian's debug interpreter.
#
#   bash .ci/debug.sh            # as root on Debian 12
#   bash .ci/debug.sh -x -k many # extra pytest arguments go to pytest
#
# Installs python3.11-dbg (python3.11d, whose sys.gettotalrefcount() counts
# every live reference) when it is missing, makes a virtual environment with
# it at $VORN_DEBUG_VENV (default build/debug-venv in the source tree), builds
# the extension against the debug headers into build/debug and installs it
# there with a regular install, then runs tests/test_refcounts.py and
# tests/test_nomemory.py. A second run reuses the packages, the environment
# and the build directory. Exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VORN_DEBUG_VENV:-$root/build/debug-venv}"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
# shellcheck source=interpreters.sh
. "$root/.ci/interpreters.sh"  # for apt_install

say() { printf '== debug: %s (%ss)\n' "$1" "$SECONDS"; }

# --- the debug interpreter, its headers, venv support and a compiler -----------
packages=(python3.11-dbg libpython3.11-dbg python3.11-venv g++)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    apt_install "$root/build/debug-apt.log" --no-install-recommends "${missing[@]}" || exit 1
fi
python3.11d -c 'import sys; assert hasattr(sys, "gettotalrefcount")'

# --- the virtual environment ---------------------------------------------------
py="$venv/bin/python"
if ! { [ -x "$py" ] && "$py" -c 'import sys; assert hasattr(sys, "gettotalrefcount")' 2>/dev/null; }; then
    say "making $venv"
    rm -rf "$venv"
    python3.11d -m venv "$venv"
fi
# The build requirements and the test extra, as pyproject.toml states them.
mapfile -t requirements < <("$py" - "$root/pyproject.toml" <<'EOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
print("\n".join(project["build-system"]["requires"] + project["project"]["optional-dependencies"]["test"]))
EOF
)
say "build tools and test requirements: ${requirements[*]}"
"$py" -m pip install -q "${requirements[@]}"

# --- the extension, built against the debug headers ----------------------------
say "building and installing vorn (build/debug)"
(cd "$root" && "$py" -m pip install -q --no-build-isolation --no-deps --force-reinstall \
    --config-settings=build-dir="$root/build/debug" .)

# Run from an empty directory so that nothing there shadows the installed
# package; pytest still finds its settings in the source tree's pyproject.
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
suffix="$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
for module in vorn.core.encode vorn.core.wire; do
    so="$(cd "$workdir" && "$py" -c "import $module as m; print(m.__file__)")"
    case "$so" in
        "$venv"/*"$suffix") ;;
        *) echo "debug: $module resolves to $so, not a $suffix build in $venv" >&2; exit 1 ;;
    esac
done

say "running the leak and allocation-failure tests with $("$py" -VV)"
(cd "$workdir" && "$py" -m pytest -p no:cacheprovider -rP \
    "$root/tests/test_refcounts.py" "$root/tests/test_nomemory.py" "$@")
say "passed"
