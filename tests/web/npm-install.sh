#!/usr/bin/env bash
# Installs the browser test's npm packages (puppeteer-core and axe-core, pinned in
# package-lock.json) into NODE_DIR inside the build folder, with npm's cache there too; no
# browser is downloaded (the test drives Debian's chromium). Skipped when the pinned versions
# are installed already.
# Usage: npm-install.sh NODE_DIR SOURCE_DIR
set -euo pipefail
node_dir=$1
source_dir=$2
mkdir -p "$node_dir"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$node_dir/"
if cmp -s "$node_dir/package-lock.json" "$node_dir/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "npm-install: puppeteer-core and axe-core are installed already"
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "npm-install: npm is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
export npm_config_cache=$node_dir/../npm-cache PUPPETEER_SKIP_DOWNLOAD=1
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
cd "$node_dir"
if ! timeout 240 npm ci --no-progress --fetch-timeout=30000 --fetch-retries=2; then
  echo "npm-install: npm could not install puppeteer-core and axe-core (is the npm registry reachable?)" >&2
  exit 1
fi
cp package-lock.json node_modules/.installed-lock.json
