#!/usr/bin/env bash
# Stages ravlo-matter for its tests in STAGE inside the build folder: its package files, bin/
# and lib/, the Matter tests in test/ and the tests' support in support/, and installs the
# pinned npm packages there (matter.js, and for the tests' controller @project-chip/matter.js)
# with npm's cache beside it. npm runs only when the lock file changed.
# Usage: npm-install.sh STAGE SOURCE_ROOT
set -euo pipefail
stage=$1
root=$2
mkdir -p "$stage/test" "$stage/support"
cp "$root/matter/package.json" "$root/matter/package-lock.json" "$stage/"
rm -rf "$stage/bin" "$stage/lib"
cp -r "$root/matter/bin" "$root/matter/lib" "$stage/"
cp "$root"/tests/matter/*.mjs "$stage/test/"
cp "$root/tests/support/processes.mjs" "$stage/support/"
if cmp -s "$stage/package-lock.json" "$stage/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "npm-install: ravlo-matter's packages are installed already"
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "npm-install: npm is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
export npm_config_cache=$stage/../npm-cache
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
cd "$stage"
if ! timeout 240 npm ci --no-progress --ignore-scripts --fetch-timeout=30000 --fetch-retries=2; then
  echo "npm-install: npm could not install matter.js (is the npm registry reachable?)" >&2
  exit 1
fi
cp package-lock.json node_modules/.installed-lock.json
