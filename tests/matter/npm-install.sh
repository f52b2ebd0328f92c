#!/usr/bin/env bash
# Stages ravlo-matter for its tests in STAGE inside the build folder: its package files, bin/
# and lib/, the Matter tests in test/ and the tests' support in support/, and installs the
# pinned npm packages there (matter.js, and for the tests' controller @project-chip/matter.js)
# with npm's cache beside it (tests/support/npm-ci.sh). npm runs only when the lock file changed.
# Usage: npm-install.sh STAGE SOURCE_ROOT
set -euo pipefail
stage=$1
root=$2
mkdir -p "$stage/test" "$stage/support"
cp "$root/matter/package.json" "$root/matter/package-lock.json" "$stage/"
rm -rf "$stage/bin" "$stage/lib"
cp -r "$root/matter/bin" "$root/matter/lib" "$stage/"
cp "$root"/tests/matter/*.mjs "$stage/test/"
cp "$root/tests/support/processes.mjs" "$root/tests/support/page_browser.mjs" "$stage/support/"
exec bash "$root/tests/support/npm-ci.sh" "$stage" "ravlo-matter's packages (matter.js)" --ignore-scripts
