#!/bin/sh
# Runs a program in a network namespace of its own (through a user namespace, so no root is
# needed) with only loopback, up. Exit code 77 (skipped) where no namespace or ip(8) is to be
# had. Usage: in_network_namespace.sh PROGRAM [ARGUMENTS...]
if ! unshare -rn sh -c 'command -v ip >/dev/null && ip link set lo up' 2>/dev/null; then
  echo "no network namespace or ip(8) here: skipped"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
