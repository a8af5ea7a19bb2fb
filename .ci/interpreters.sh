# The CPython interpreters CI builds and tests on; sourced by .ci/run and
# .ci/wheels.sh.
#
#   . .ci/interpreters.sh
#   find_interpreters    # fills VERSIONS (3.11 3.12 ...) and PYTHON[version]
#
# 3.11, the default, is python3.11 or python3 and must be there. 3.12 and 3.13
# come from pyenv ("$(pyenv root)"/versions/3.12.*/bin/python3.12, ...); one
# that is absent is skipped with a line saying so.

DEFAULT_VERSION=3.11
VERSIONS=()
declare -A PYTHON=()

# is_version PY VERSION: PY runs and is CPython VERSION, with the GIL (a
# free-threaded build is not supported yet).
is_version() {
    "$1" -c "import sys, sysconfig
sys.exit(sys.implementation.name != 'cpython' or '%d.%d' % sys.version_info[:2] != '$2'
         or bool(sysconfig.get_config_var('Py_GIL_DISABLED')))" 2>/dev/null
}

find_interpreters() {
    local pyenv_root version candidate found
    pyenv_root="$(pyenv root 2>/dev/null || true)"
    for version in 3.11 3.12 3.13; do
        found=""
        if [ "$version" = "$DEFAULT_VERSION" ]; then
            for candidate in "python$version" python3; do
                candidate="$(command -v "$candidate" || true)"
                if [ -n "$candidate" ] && is_version "$candidate" "$version"; then
                    found="$candidate"
                    break
                fi
            done
        elif [ -n "$pyenv_root" ]; then
            # the newest release that works
            while IFS= read -r candidate; do
                if [ -x "$candidate" ] && is_version "$candidate" "$version"; then
                    found="$candidate"
                fi
            done < <(printf '%s\n' "$pyenv_root"/versions/"$version".*/bin/python"$version" | sort -V)
        fi
        if [ -z "$found" ]; then
            if [ "$version" = "$DEFAULT_VERSION" ]; then
                echo "error: CPython $version (python$version or python3) not found; it is required" >&2
                return 1
            fi
            if [ -n "$pyenv_root" ]; then
                echo "=== skipped: CPython $version not found in $pyenv_root/versions"
            else
                echo "=== skipped: CPython $version not found (no pyenv)"
            fi
            continue
        fi
        # the interpreter itself, not a pyenv shim that depends on the directory
        found="$("$found" -c 'import sys; print(sys.executable)')"
        VERSIONS+=("$version")
        PYTHON[$version]="$found"
    done
    echo "=== interpreters: $(for v in "${VERSIONS[@]}"; do printf '%s (%s)  ' "$v" "${PYTHON[$v]}"; done)"
}
