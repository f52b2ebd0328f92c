#!/usr/bin/env bash
# Lighthouse on ravlo bridge's page (bench/run calls it with its build folder; not a test, CI
# does not run it): the built daemon serves the page on loopback with ravlo-sim as the
# transmitter on a pseudo-terminal (two motors, the group), and Lighthouse, a pinned version
# that npm installs into BUILD_DIR/lighthouse-node on the first run (npm's cache beside it),
# loads it in Debian's chromium as a phone (its default mobile form factor and simulated
# throttling) RUNS times. Prints "name value unit  goal  met|not met" for the median of the
# runs' accessibility, best practices and performance scores (the performance score moves by a
# few points from run to run with what else the machine does, hence the median), each run's on
# stderr; the reports are kept as BUILD_DIR/lighthouse-report-N.json. Ports and runtime files
# go to a folder of the script's own under /tmp, removed at the end.
# Usage: bench/lighthouse.sh BUILD_DIR [RUNS]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
runs=${2:-5}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
version=12.8.2
ravlo=$dir/cli/ravlo
sim=$dir/sim/ravlo-sim
for program in "$ravlo" "$sim"; do
  [ -x "$program" ] || { echo "lighthouse.sh: $program is not built" >&2; exit 1; }
done
chromium=$(command -v chromium || true)
[ -n "$chromium" ] || { echo "lighthouse.sh: chromium is missing: run scripts/install-deps.sh" >&2; exit 1; }

# Lighthouse itself, once per version.
node_dir=$dir/lighthouse-node
cli=$node_dir/node_modules/lighthouse/cli/index.js
installed=$(node -p "require('$node_dir/node_modules/lighthouse/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$version" ]; then
  command -v npm >/dev/null || { echo "lighthouse.sh: npm is missing: run scripts/install-deps.sh" >&2; exit 1; }
  mkdir -p "$node_dir"
  # A package of its own, so that npm installs here and not into a folder above.
  [ -f "$node_dir/package.json" ] || echo '{"private": true}' >"$node_dir/package.json"
  echo "lighthouse.sh: installing lighthouse $version into $node_dir" >&2
  if ! (cd "$node_dir" && npm_config_cache=$dir/npm-cache npm_config_update_notifier=false \
        npm_config_fund=false npm_config_audit=false timeout 300 npm install --no-save \
        --no-package-lock --no-progress --fetch-timeout=30000 --fetch-retries=2 \
        "lighthouse@$version" >&2); then
    echo "lighthouse.sh: npm could not install lighthouse (is the npm registry reachable?)" >&2
    exit 1
  fi
fi

work=$(mktemp -d)
sim_pid=
daemon_pid=
cleanup() {
  for pid in $daemon_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
export RAVLO_PORTS_DIR=$work/ports RAVLO_RUNTIME_DIR=$work/run
mkdir -p "$RAVLO_PORTS_DIR"

"$sim" --motor 5:1@40 --motor 12:9,10@70 --limits 12:9=25,60 --name COM5 --plain \
  >"$work/sim.out" 2>&1 </dev/null &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
[ -s "$work/sim.out" ] || { echo "lighthouse.sh: the simulator did not start" >&2; exit 1; }

cat >"$work/page.yaml" <<EOF
http:
  listen: 127.0.0.1:0
port: COM5
group: true
motors:
  - {name: living_room, id: 5, channel: 1}
  - {name: terrace, id: 12, channels: [9, 10], invert: true}
EOF
"$ravlo" bridge --config "$work/page.yaml" 2>"$work/daemon.err" </dev/null &
daemon_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*page http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/daemon.err" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "lighthouse.sh: the daemon did not start:" >&2; cat "$work/daemon.err" >&2; exit 1; }
url=http://127.0.0.1:$port/

reports=()
for run in $(seq "$runs"); do
  report=$dir/lighthouse-report-$run.json
  CHROME_PATH=$chromium timeout 300 node "$cli" "$url" --quiet --form-factor=mobile \
    --only-categories=accessibility,best-practices,performance \
    --chrome-flags="--headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update --disable-sync --no-first-run" \
    --output=json --output-path="$report" >&2
  reports+=("$report")
done

node - "${reports[@]}" <<'EOF'
const reports = process.argv.slice(2).map((file) => require(file));
const figures = [
  ['lighthouse_accessibility', 'accessibility', 100],
  ['lighthouse_best_practices', 'best-practices', 100],
  ['lighthouse_performance', 'performance', 95],
];
for (const [name, category, goal] of figures) {
  const scores = reports.map((r) => Math.round(r.categories[category].score * 100));
  const median = [...scores].sort((a, b) => a - b)[Math.floor(scores.length / 2)];
  const wanted = goal === 100 ? '= 100' : `≥ ${goal}`;
  console.log(`${name} ${median} points  ${wanted} (median of ${scores.length})  ${median >= goal ? 'met' : 'not met'}`);
  console.error(`lighthouse.sh: ${category}: ${scores.join(' ')}`);
  // What cost the points in any run.
  const short = new Map();
  for (const report of reports)
    for (const ref of report.categories[category].auditRefs) {
      const audit = report.audits[ref.id];
      if (ref.weight > 0 && audit.score !== null && audit.score < 1)
        short.set(ref.id, [...(short.get(ref.id) || []), audit.displayValue || audit.score]);
    }
  for (const [id, values] of short) console.error(`lighthouse.sh:   ${id}: ${values.join(', ')}`);
}
EOF
