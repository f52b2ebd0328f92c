#!/usr/bin/env bash
# Installs the npm packages pinned in DIR/package-lock.json into DIR/node_modules, with npm's
# cache beside DIR; skipped when that lock file is installed already. WHAT names them in the
# messages; NPM_ARGS go to npm ci. The tests' npm-install.sh scripts copy their files into DIR,
# then run this.
# Usage: npm-ci.sh DIR WHAT [NPM_ARGS...]
set -euo pipefail
dir=$1
what=$2
shift 2
if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "npm-install: $what installed already"
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "npm-install: npm is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
export npm_config_cache=$dir/../npm-cache
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
cd "$dir"
if ! timeout 240 npm ci --no-progress --fetch-timeout=30000 --fetch-retries=2 "$@"; then
  echo "npm-install: npm could not install $what (is the npm registry reachable?)" >&2
  exit 1
fi
cp package-lock.json node_modules/.installed-lock.json
