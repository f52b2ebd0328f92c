# shellcheck shell=bash
# Sourced by the tests that keep a screenshot of the real program for a person to look at
# (bash, after set -euo pipefail), with the arguments PROGRAM SIMULATOR OUTPUT.png: sets
# program, sim and out, a work folder of the script's own with a port table in it
# ($RAVLO_PORTS_DIR), and a clean-up at exit that stops what the script started (pids) and
# removes the folder. shot takes the whole screen into $out.
here_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here_support/../../scripts/lib/xvfb.sh"
. "$here_support/../../scripts/lib/children.sh"
program=$1 sim=$2 out=$3
work=$(mktemp -d)
export RAVLO_PORTS_DIR=$work/ports
mkdir -p "$RAVLO_PORTS_DIR" "$(dirname "$out")"
cleanup() {
  stop_children
  rm -rf "$work"
}
trap cleanup EXIT

shot() {
  import -window root "$out"
  test -s "$out"
  echo "screenshot: $out"
}
