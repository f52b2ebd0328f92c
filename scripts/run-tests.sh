#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# Keep the tests' port tables and artefacts away from a user's own.
export RAVLO_TEST_ARTIFACTS=${RAVLO_TEST_ARTIFACTS:-$PWD/build/test-artifacts}
mkdir -p "$RAVLO_TEST_ARTIFACTS"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
