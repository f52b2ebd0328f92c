#!/usr/bin/env bash
# ravlo-matter's figures (bench/matter_bench.mjs) in a network namespace of the benchmark's own,
# from the test stage of a build folder (its matter.js packages: ctest -L matter makes it):
# with 16 motors, then with MOTORS (default 1,584, the most one bridge carries; 0 skips them).
# Usage: bench/matter.sh BUILD_DIR [COUNT] [SECONDS] [MOTORS]   (defaults 50, 30 and 1584)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "$1" && pwd)
stage=$dir/matter-node
bash tests/matter/npm-install.sh "$stage" "$PWD" >&2
mkdir -p "$stage/bench"
cp bench/matter_bench.mjs "$stage/bench/"
cd "$stage"
run() {
  RAVLO=$dir/cli/ravlo RAVLO_SIM=$dir/sim/ravlo-sim \
    "$OLDPWD/tests/matter/in_matter_namespace.sh" node bench/matter_bench.mjs "$@"
}
run "${2:-50}" "${3:-30}"
if [ "${4:-1584}" -gt 0 ]; then run 0 "${3:-30}" "${4:-1584}"; fi
