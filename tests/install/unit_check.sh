#!/usr/bin/env bash
# The service as the package installs it, checked offline: the unit template (as the instance
# hall) through systemd-analyze verify against the unpacked package, so that its programs and
# man pages must be in it; its exposure (systemd-analyze security) at most 2.0; and its
# sysusers file applied to a minimal user database: the user ravlo, in dialout. The same for
# ravlo-matter's unit and user (exposure at most 1.5) when its package is beside ravlo's (cpack
# makes it once its npm packages are installed in the build folder).
# Usage: unit_check.sh BUILD_DIR | PACKAGE.deb
# Exit code 77 (skipped) without systemd-analyze, systemd-sysusers, dpkg-deb or cpack.
set -uo pipefail

for tool in systemd-analyze systemd-sysusers dpkg-deb cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "no $tool here: skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ravlo-unit-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The package: given, or made by cpack from the build folder into a folder of this run's own.
if [ -f "${1:?usage: unit_check.sh BUILD_DIR | PACKAGE.deb}" ]; then
  deb=$1
else
  . "$(dirname "$0")/make_deb.sh"
  deb=$(make_deb "$1" "$work/package") || { echo "FAIL: cpack could not make the package"; exit 1; }
fi
root=$work/root
dpkg-deb -x "$deb" "$root"
matter_deb=$(ls "$(dirname "$deb")"/ravlo-matter_*_all.deb 2>/dev/null | head -1)
if [ -n "$matter_deb" ]; then
  dpkg-deb -x "$matter_deb" "$root"
else
  echo "note: no ravlo-matter package beside $(basename "$deb"): its unit is not checked"
fi
units=$root/lib/systemd/system
for file in lib/systemd/system/ravlo-bridge@.service lib/systemd/system/ravlo-sim@.service \
  usr/lib/sysusers.d/ravlo.conf; do
  [ -f "$root/$file" ] || fail "the package has no /$file"
done
[ "$failures" -eq 0 ] || exit 1

# systemd-analyze resolves the unit's dependencies (sysinit.target, ...) and its programs in the
# root it is given, and looks its man pages up through man(1): this machine's units stand in
# for the rest of the system, the package's man pages for the documentation.
cp -rn /lib/systemd/system/. "$units/"
cp "$units/ravlo-bridge@.service" "$units/ravlo-bridge@hall.service"
cp "$units/ravlo-sim@.service" "$units/ravlo-sim@COM9.service"
checked=(ravlo-bridge@hall.service ravlo-sim@COM9.service)
if [ -n "$matter_deb" ]; then
  cp "$units/ravlo-matter@.service" "$units/ravlo-matter@hall.service"
  checked+=(ravlo-matter@hall.service)
fi
verify=$(cd / && MANPATH=$root/usr/share/man \
  systemd-analyze verify --root="$root" "${checked[@]}" 2>&1)
status=$?
# Unknown keys and values that do not parse are only warned about: any output is a finding.
if [ "$status" -ne 0 ] || [ -n "$verify" ]; then
  fail "systemd-analyze verify (exit $status):"
  printf '%s\n' "$verify" | sed 's/^/    /'
else
  echo "ok: systemd-analyze verify: clean; the programs and man pages the unit names are in the package"
fi

exposure() {  # UNIT MOST: its systemd-analyze security level is at most MOST
  local security level
  security=$(cd / && systemd-analyze security --offline=true --root="$root" "$1" 2>&1)
  level=$(printf '%s\n' "$security" |
    sed -n "s/.*Overall exposure level for ${1//./\\.}: \([0-9.]*\).*/\1/p")
  if [ -z "$level" ]; then
    fail "systemd-analyze security printed no exposure level for $1:"
    printf '%s\n' "$security" | sed 's/^/    /'
    return
  elif awk -v l="$level" -v most="$2" 'BEGIN { exit !(l > most) }'; then
    fail "$1: exposure level $level is above $2"
  else
    echo "ok: $1: exposure level $level (at most $2)"
  fi
  echo "still exposed (✗):"
  printf '%s\n' "$security" | grep '✗' | sed -e 's/^/    /' -e 's/  \+/  /g'
}
exposure ravlo-bridge@hall.service 2.0
[ -n "$matter_deb" ] && exposure ravlo-matter@hall.service 1.5

# sysusers: applied to a minimal user database (root, and dialout as Debian numbers it), each
# makes its user a system user with no login and a group of its own, in dialout.
mkdir -p "$work/users/etc"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$work/users/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\n' >"$work/users/etc/group"
sysusers_check() {  # USER: usr/lib/sysusers.d/USER.conf makes it
  local entry uid dialout out
  if ! out=$(systemd-sysusers --root="$work/users" "$root/usr/lib/sysusers.d/$1.conf" 2>&1); then
    fail "systemd-sysusers $1.conf: $out"
    return
  fi
  entry=$(grep "^$1:" "$work/users/etc/passwd")
  uid=$(cut -d: -f3 <<<"$entry")
  dialout=$(grep '^dialout:' "$work/users/etc/group")
  if [ -z "$entry" ] || [ "$uid" -ge 1000 ] || [ "$(cut -d: -f7 <<<"$entry")" != /usr/sbin/nologin ]
  then
    fail "sysusers made no system user $1 with nologin: '${entry}'"
  elif ! grep -q "^$1:" "$work/users/etc/group"; then
    fail "sysusers made no group $1"
  elif ! [[ ,$(cut -d: -f4 <<<"$dialout"), == *,$1,* ]]; then
    fail "$1 is not in dialout: '$dialout'"
  else
    echo "ok: sysusers: $entry, $dialout"
  fi
}
sysusers_check ravlo
[ -n "$matter_deb" ] && sysusers_check ravlo-matter

[ "$failures" -eq 0 ] || exit 1
