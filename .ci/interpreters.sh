# The CPython interpreters CI builds and tests on; sourced by .ci/run and
# .ci/wheels.sh.
#
#   . .ci/interpreters.sh
#   find_interpreters    # fills VERSIONS and PYTHON[name]
#   on NAME SCRIPT       # runs bash SCRIPT where interpreter NAME lives
#
# Names: 3.11, the default (python3.11 or python3), must be there. 3.12 and
# 3.13 come from pyenv ("$(pyenv root)"/versions/3.12.*/bin/python3.12, ...).
# debian-3.11 is Debian's own /usr/bin/python3.11 (its venv and dev packages
# installed with apt when missing); built differently from pyenv's, it shows
# other faults. 3.14 and 3.15 are Debian testing's python3.14 and python3.15,
# which need a newer C library than the host's, so they run in a chroot of
# that suite under build/forky, made with mmdebstrap on first use and reused
# (VORN_FORKY_MIRROR, if set, is the mirror it is made from). Every package
# this needs is installed with apt when missing. An interpreter that cannot be
# had fails find_interpreters under CI=true, with a line naming it; elsewhere
# it is skipped with a line saying so.

DEFAULT_VERSION=3.11
VERSIONS=()
declare -A PYTHON=()
declare -A CHROOTED=()

CI_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FORKY="$CI_ROOT/build/forky"
FORKY_VERSIONS=(3.14 3.15)
# Inside the chroot: the CA bundle pip uses and the copy of the source.
FORKY_CERT=/etc/ssl/certs/host-ca-bundle.crt
FORKY_SOURCE=/root/vorn
# What the README's example prints (its first set-up command ends with it).
README_EXAMPLE_OUTPUT="b'3\ndel\n3\nkey\n0\n\n1\n7\n4\nTrue\n\n'"

mkdir -p "$CI_ROOT/build"

# unavailable WHAT: WHAT cannot be had. Under CI=true that fails (returns 1),
# as CI must not lose coverage quietly; elsewhere it is a skip with a line.
unavailable() {
    if [ "${CI:-}" = true ]; then
        echo "=== error: $1; CI=true needs it" >&2
        return 1
    fi
    echo "=== skipped: $1"
}

# apt_get ARG...: apt-get, waiting for the lock that other apt runs on this
# machine may hold, never asking.
apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q "$@"
}

# apt_install LOG PACKAGE...: installs the packages with apt, updating its
# lists first if a package cannot be found; apt's output goes to LOG. Fails
# with a line naming the packages and LOG.
apt_install() {
    local log="$1"
    shift
    mkdir -p "$(dirname "$log")"
    echo "installing $* with apt" >&2
    if [ "$(id -u)" -ne 0 ]; then
        echo "$* missing, and not root to install them" >&2
        return 1
    fi
    { apt_get install "$@" || { apt_get update && apt_get install "$@"; }; } >"$log" 2>&1 || {
        tail -n 5 "$log" >&2
        echo "apt could not install $* (${log#"$CI_ROOT/"})" >&2
        return 1
    }
}

# host_mirror: the mirror the host's apt uses for its own release, asked at
# run time, never written down.
host_mirror() {
    local release
    release="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | awk -v r="$release" '$2 == r {print $1; exit}'
}

# is_version PY VERSION: PY runs and is CPython VERSION, with the GIL (a
# free-threaded build is not supported yet).
is_version() {
    "$1" -c "import sys, sysconfig
sys.exit(sys.implementation.name != 'cpython' or '%d.%d' % sys.version_info[:2] != '$2'
         or bool(sysconfig.get_config_var('Py_GIL_DISABLED')))" 2>/dev/null
}

# in_chroot ROOT UID:GID PROGRAM [ARG...]: runs PROGRAM in the chroot ROOT as
# that user, in a mount namespace of its own, so that proc, /dev and sys are
# mounted for it alone and nothing stays mounted on the host.
in_chroot() {
    unshare -m --propagation private bash -c '
        r=$1 user=$2; shift 2
        mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev" && mount -t sysfs sys "$r/sys" || exit 99
        exec chroot --userspec="$user" "$r" "$@"' _ "$@"
}

# in_forky SCRIPT [ARG...]: runs bash -c SCRIPT in the forky chroot as root.
in_forky() {
    in_chroot "$FORKY" 0:0 /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/bin:/bin \
        PIP_CERT="$FORKY_CERT" PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 \
        /bin/bash -euo pipefail -c "$@"
}

# make_chroot DIR SUITE MIRROR VARIANT PACKAGES: a chroot of Debian's SUITE
# made afresh at DIR with mmdebstrap (installed with apt when missing),
# holding what mmdebstrap's VARIANT holds and the comma-separated PACKAGES;
# its log is DIR.log. Fails with a line naming the mirror and the log.
make_chroot() {
    local dir="$1" suite="$2" mirror="$3" variant="$4" packages="$5"
    if ! command -v mmdebstrap >/dev/null; then
        apt_install "$CI_ROOT/build/mmdebstrap-apt.log" mmdebstrap || return 1
    fi
    rm -rf "$dir" "$dir.tmp"
    echo "making ${dir#"$CI_ROOT/"}: Debian $suite from $mirror, $variant with $packages" >&2
    # A suite's Release file may have expired (testing's often has); apt-get
    # update inside would refuse it the same way, so every package is named
    # here.
    if ! mmdebstrap --variant="$variant" --aptopt='Acquire::Check-Valid-Until "false"' \
            --include="$packages" "$suite" "$dir.tmp" \
            "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
            >"$dir.log" 2>&1; then
        rm -rf "$dir.tmp"
        tail -n 5 "$dir.log" >&2
        echo "mmdebstrap could not make ${dir#"$CI_ROOT/"} from $mirror (see ${dir#"$CI_ROOT/"}.log)" >&2
        return 1
    fi
    mv "$dir.tmp" "$dir"
}

# make_forky: the chroot with python3.14 and python3.15, made if missing;
# fails (with the reason on stderr) if it cannot be made or entered.
make_forky() {
    local mirror
    if [ ! -x "$FORKY/usr/bin/python3.15" ]; then
        mirror="${VORN_FORKY_MIRROR:-$(host_mirror)}"
        if [ -z "$mirror" ]; then
            echo "apt names no mirror for the host's release (set VORN_FORKY_MIRROR)" >&2
            return 1
        fi
        make_chroot "$FORKY" forky "$mirror" apt \
            python3.14-dev,python3.14-venv,python3.15-dev,python3.15-venv,g++,ca-certificates || return 1
    fi
    # pip inside trusts what pip here trusts.
    cp "${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}" "$FORKY$FORKY_CERT" || return 1
    in_forky 'python3.14 -c "" && python3.15 -c ""' || {
        echo "the chroot cannot be entered" >&2
        return 1
    }
}

# copy_source: the checkout's tracked files, with their changes not yet
# committed, into the chroot at FORKY_SOURCE.
copy_source() {
    local tree
    tree="$(git -C "$CI_ROOT" stash create)"
    rm -rf "$FORKY$FORKY_SOURCE"
    mkdir -p "$FORKY$FORKY_SOURCE"
    git -C "$CI_ROOT" archive "${tree:-HEAD}" | tar -x -C "$FORKY$FORKY_SOURCE"
}

# debian_python: Debian's own python3.11, with the packages a venv and a
# build need installed with apt when missing; fails if it cannot be had.
debian_python() {
    local py=/usr/bin/python3.11
    [ -x "$py" ] && is_version "$py" 3.11 || return 1
    if ! "$py" -c 'import ensurepip, sysconfig, os, sys
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
        apt_install "$CI_ROOT/build/debian-python-apt.log" python3.11-venv python3.11-dev || return 1
    fi
}

# pyenv_python VERSION: the newest of pyenv's CPython VERSION that works,
# printed; nothing if there is none (or no pyenv).
pyenv_python() {
    local pyenv_root candidate found=""
    pyenv_root="$(pyenv root 2>/dev/null || true)"
    [ -n "$pyenv_root" ] || return 0
    while IFS= read -r candidate; do
        if [ -x "$candidate" ] && is_version "$candidate" "$1"; then
            found="$candidate"
        fi
    done < <(printf '%s\n' "$pyenv_root"/versions/"$1".*/bin/python"$1" | sort -V)
    if [ -n "$found" ]; then
        echo "$found"
    fi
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
        else
            found="$(pyenv_python "$version")"
        fi
        if [ -z "$found" ]; then
            if [ "$version" = "$DEFAULT_VERSION" ]; then
                echo "error: CPython $version (python$version or python3) not found; it is required" >&2
                return 1
            fi
            if [ -n "$pyenv_root" ]; then
                unavailable "CPython $version not found in $pyenv_root/versions" || return 1
            else
                unavailable "CPython $version not found (no pyenv)" || return 1
            fi
            continue
        fi
        # the interpreter itself, not a pyenv shim that depends on the directory
        found="$("$found" -c 'import sys; print(sys.executable)')"
        VERSIONS+=("$version")
        PYTHON[$version]="$found"
    done

    if debian_python; then
        if [ "/usr/bin/python3.11" -ef "${PYTHON[$DEFAULT_VERSION]}" ]; then
            echo "=== skipped: Debian's python3.11 is the default interpreter already"
        else
            VERSIONS+=(debian-3.11)
            PYTHON[debian-3.11]=/usr/bin/python3.11
        fi
    else
        unavailable "Debian's python3.11 (with python3.11-venv and python3.11-dev) cannot be had" || return 1
    fi

    if make_forky; then
        for version in "${FORKY_VERSIONS[@]}"; do
            VERSIONS+=("$version")
            PYTHON[$version]="/usr/bin/python$version"
            CHROOTED[$version]=1
        done
    else
        unavailable "CPython ${FORKY_VERSIONS[*]}: no chroot of Debian's testing suite in $FORKY" || return 1
    fi
    echo "=== interpreters: $(for v in "${VERSIONS[@]}"; do printf '%s (%s%s)  ' "$v" "${CHROOTED[$v]:+chroot:}" "${PYTHON[$v]}"; done)"
}

# on NAME SCRIPT: runs bash SCRIPT (errexit, pipefail) from a copy of the
# checkout that interpreter NAME sees, with PY its interpreter and VENV a
# directory for its virtual environment; copy_source first for one in the
# chroot, or set ON_CHROOT_DIR to the directory there to start from instead.
# The variables named in ON_VARS are passed on to SCRIPT.
ON_VARS=()
ON_CHROOT_DIR="$FORKY_SOURCE"
on() {
    local name="$1" prelude="" var
    for var in "${ON_VARS[@]}"; do
        prelude+="export $var=$(printf '%q' "${!var}")"$'\n'
    done
    if [ -n "${CHROOTED[$name]:-}" ]; then
        prelude+="export PY=${PYTHON[$name]} VENV=/root/ci-$name"$'\n'
        in_forky "cd $ON_CHROOT_DIR"$'\n'"$prelude$2"
    else
        prelude+="export PY=$(printf '%q' "${PYTHON[$name]}") VENV=$(printf '%q' "$CI_ROOT/build/ci-$name")"$'\n'
        (cd "$CI_ROOT" && bash -euo pipefail -c "$prelude$2")
    fi
}
