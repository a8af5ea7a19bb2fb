#!/usr/bin/env bash
# The README's set-up, where nothing else is present: a minimal Debian 12
# chroot holding what mmdebstrap's minbase variant holds (the Essential
# packages and apt) plus exactly the packages of the README's `apt-get
# install` line (without their Recommends), and in it, as a new user with a
# fresh clone of the checkout's HEAD, the README's two set-up commands as
# written, the second of which runs the test suite on Debian's own python3.
#
#   bash .ci/setup.sh      # as root
#
# The package line and the commands are read out of README.md
# (.ci/readme_setup.py). The chroot is build/bookworm-minimal, made afresh
# whenever that line changes (VORN_BOOKWORM_MIRROR, if set, is the mirror it
# is made from; else the host's). The network here needs the host's CA bundle,
# which is handed to pip with PIP_CERT; nothing else of the host's
# environment or pip configuration goes in. Exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=interpreters.sh
. "$root/.ci/interpreters.sh"
minimal="$root/build/bookworm-minimal"
user=newcomer uid=1000
home="/home/$user"
cert=/etc/ssl/certs/host-ca-bundle.crt

say() { printf '== setup: %s (%ss)\n' "$1" "$SECONDS"; }

packages="$(python3 "$root/.ci/readme_setup.py" packages | paste -sd, -)"
mapfile -t commands < <(python3 "$root/.ci/readme_setup.py" commands)
[ -n "$packages" ] && [ "${#commands[@]}" -eq 2 ] || exit 1
say "the README's packages: ${packages//,/ }"

if [ "$(cat "$minimal/.vorn-packages" 2>/dev/null)" != "$packages" ]; then
    mirror="${VORN_BOOKWORM_MIRROR:-$(host_mirror)}"
    if [ -z "$mirror" ]; then
        echo "setup: apt names no mirror for the host's release (set VORN_BOOKWORM_MIRROR)" >&2
        exit 1
    fi
    make_chroot "$minimal" bookworm "$mirror" minbase "$packages"
    echo "$packages" >"$minimal/.vorn-packages"
fi

# The new user, with an empty home, and the checkout to clone from; pip
# trusts what pip here trusts.
grep -q "^$user:" "$minimal/etc/passwd" || {
    echo "$user:x:$uid:$uid::$home:/bin/sh" >>"$minimal/etc/passwd"
    echo "$user:x:$uid:" >>"$minimal/etc/group"
}
rm -rf "$minimal$home" "$minimal/srv/vorn.git"
mkdir -p "$minimal$home" "$(dirname "$minimal$cert")"
git clone -q --bare "$root" "$minimal/srv/vorn.git"
chown -R "$uid:$uid" "$minimal$home" "$minimal/srv/vorn.git"
cp "${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}" "$minimal$cert"

say "as $user: git clone, then the README's two set-up commands in one shell"
printf '  %s\n' "${commands[@]}"
log="$root/build/setup.log"
# Each command stops the shell when it fails (set -e alone would not: it
# ignores a failure inside an && list).
status=0
in_chroot "$minimal" "$uid:$uid" /usr/bin/env -i HOME="$home" USER="$user" LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin PIP_CERT="$cert" \
    /bin/sh -c 'cd && git clone -q /srv/vorn.git vorn && cd vorn || exit
'"${commands[0]}"' || exit
'"${commands[1]}"' || exit
.venv/bin/python -c "import sys; print(\"base prefix\", sys.base_prefix)"' >"$log" 2>&1 || status=$?

# fail MESSAGE: the end of the log, then MESSAGE.
fail() {
    grep -v '^WARNING:' "$log" | tail -n 60 >&2
    echo "setup: $1 (build/setup.log)" >&2
    exit 1
}
[ "$status" -eq 0 ] || fail "the README's set-up failed in the minimal chroot, status $status"
grep -qxF "$README_EXAMPLE_OUTPUT" "$log" || fail "the example did not print $README_EXAMPLE_OUTPUT"
grep -qE '^=+ [0-9]+ passed' "$log" || fail "no passing test run"
grep -qx 'base prefix /usr' "$log" || fail "the venv is not one of Debian's python3"
# How the tests ended, and what the example printed.
grep -E '^=+ [0-9]+ passed' "$log"
echo "the example printed $README_EXAMPLE_OUTPUT; the venv's base prefix is /usr"
say "passed"
