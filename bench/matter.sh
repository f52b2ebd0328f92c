#!/usr/bin/env bash
# ravlo-matter's figures (bench/matter_bench.mjs) in a network namespace of the benchmark's own,
# from the test stage of a build folder (its matter.js packages: ctest -L matter makes it).
# Usage: bench/matter.sh BUILD_DIR [COUNT] [SECONDS]   (defaults 50 and 30)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "$1" && pwd)
stage=$dir/matter-node
bash tests/matter/npm-install.sh "$stage" "$PWD" >&2
mkdir -p "$stage/bench"
cp bench/matter_bench.mjs "$stage/bench/"
cd "$stage"
RAVLO=$dir/cli/ravlo RAVLO_SIM=$dir/sim/ravlo-sim \
  "$OLDPWD/tests/matter/in_matter_namespace.sh" node bench/matter_bench.mjs "${2:-50}" "${3:-30}"
