#!/bin/sh
# Runs a program in a network namespace of its own with a veth pair whose two ends are both
# inside it (v0 10.77.0.1 and fd77::1, v1 10.77.0.2 and fd77::2, IPv6 without duplicate address
# detection) and a multicast route on v0: Matter finds devices by mDNS, which matter.js never
# sends on loopback. Nothing is routed out of the namespace. MATTER_INTERFACE names v0 for the
# program. A user namespace gives the rights where the caller is not root. Exit code 77
# (skipped) where no namespace or ip(8) is to be had.
# Usage: in_matter_namespace.sh PROGRAM [ARGUMENTS...]
set -eu
if [ "${1:-}" = --inside ]; then
  shift
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip addr add 10.77.0.2/24 dev v1
  ip -6 addr add fd77::1/64 dev v0 nodad
  ip -6 addr add fd77::2/64 dev v1 nodad
  ip link set v0 up
  ip link set v1 up
  ip route add 224.0.0.0/4 dev v0
  MATTER_INTERFACE=v0 exec "$@"
fi
# As root a network namespace alone; otherwise a user namespace gives the rights in it.
if [ "$(id -u)" -eq 0 ]; then set -- -n "$0" --inside "$@"; else set -- -rn "$0" --inside "$@"; fi
if ! command -v ip >/dev/null || ! unshare "$1" true 2>/dev/null; then
  echo "no network namespace or ip(8) here: skipped"
  exit 77
fi
exec unshare "$@"
