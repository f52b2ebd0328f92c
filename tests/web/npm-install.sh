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
PUPPETEER_SKIP_DOWNLOAD=1 exec bash "$(dirname "$0")/../support/npm-ci.sh" "$node_dir" \
  "puppeteer-core and axe-core"
