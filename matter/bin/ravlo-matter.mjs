#!/usr/bin/env node
// ravlo-matter: the motors of a `ravlo bridge` daemon in Apple Home, Google Home and Alexa, as a
// Matter bridge. A client of the daemon's control socket, like ravlo; the daemon keeps sole
// charge of the line.
//
// Usage: ravlo-matter [--bridge NAME | --socket PATH] [--state DIR] [--port N] [--interface IF]
//        ravlo-matter --pairing-code [--state DIR]
//        ravlo-matter --factory-reset [--state DIR]
// Exit codes: 0 stopped (SIGTERM, SIGINT) or done; 1 usage; 2 the state folder cannot be used;
// 3 more motors than one bridge carries.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

const kUsage = `Usage: ravlo-matter [--bridge NAME | --socket PATH] [--state DIR] [--port N] [--interface IF]
       ravlo-matter --pairing-code [--state DIR]
       ravlo-matter --factory-reset [--state DIR]
Presents the motors of the ravlo bridge daemon NAME (default ravlo; its socket is
$RAVLO_RUNTIME_DIR/NAME.sock, else /run/ravlo/NAME.sock) as a Matter bridge of window coverings.
  --state DIR       the pairing secret and the fabrics (default $STATE_DIRECTORY, else
                    $XDG_STATE_HOME/ravlo-matter, else ~/.local/state/ravlo-matter)
  --port N          the Matter UDP port (default 5540)
  --interface IF    the network interface for mDNS (default: every one)
  --pairing-code    print the manual pairing code and the QR payload, then exit
  --factory-reset   forget every fabric and the pairing secret (pair again afterwards), then exit
Exit codes: 0 done or stopped, 1 usage, 2 the state folder cannot be used, 3 too many motors.`;

// One bridge carries at most this many coverings (see README: a node's endpoints).
export const kMaxCoverings = 1584;

function fail(code, text) {
  process.stderr.write(`ravlo-matter: ${text}\n`);
  process.exit(code);
}

let options;
try {
  ({ values: options } = parseArgs({
    options: {
      bridge: { type: 'string' },
      socket: { type: 'string' },
      state: { type: 'string' },
      port: { type: 'string' },
      interface: { type: 'string' },
      'pairing-code': { type: 'boolean' },
      'factory-reset': { type: 'boolean' },
      help: { type: 'boolean', short: 'h' },
    },
  }));
} catch (e) {
  fail(1, `${e.message}\n${kUsage}`);
}
if (options.help) {
  process.stdout.write(`${kUsage}\n`);
  process.exit(0);
}
const home = os.homedir();
const stateDir = options.state ?? process.env.STATE_DIRECTORY?.split(':')[0] ??
  path.join(process.env.XDG_STATE_HOME || path.join(home, '.local', 'state'), 'ravlo-matter');
const bridgeName = options.bridge ?? 'ravlo';
if (!/^[a-z0-9_-]{1,64}$/.test(bridgeName)) fail(1, `--bridge ${bridgeName}: letters a-z, digits, _ and - only`);
const socketPath = options.socket ?? path.join(process.env.RAVLO_RUNTIME_DIR || '/run/ravlo', `${bridgeName}.sock`);
const port = options.port === undefined ? 5540 : Number(options.port);
if (!Number.isInteger(port) || port < 1 || port > 65535) fail(1, `--port ${options.port}: a port is 1 to 65535`);

// matter.js reads settings from the command line and the environment as well: it gets ours only.
process.argv.length = 2;

if (options['factory-reset']) {
  for (const entry of ['matter', 'pairing.json']) fs.rmSync(path.join(stateDir, entry), { recursive: true, force: true });
  process.stdout.write(`ravlo-matter: ${stateDir}: every fabric and the pairing secret forgotten; pair the bridge again\n`);
  process.exit(0);
}

const { loadPairing, pairingCodes } = await import('../lib/pairing.mjs');
let pairing;
try {
  pairing = loadPairing(stateDir);
} catch (e) {
  fail(2, `${stateDir}: ${e.message}`);
}
if (options['pairing-code']) {
  const { manualPairingCode, qrPairingCode } = pairingCodes(pairing);
  process.stdout.write(`manual pairing code: ${manualPairingCode}\nQR payload: ${qrPairingCode}\n`);
  process.exit(0);
}

const { DaemonLink } = await import('../lib/daemon.mjs');
const { Environment, Logger, makeBridge, percentOf, showReachable, showState } = await import('../lib/bridge.mjs');
Logger.level = process.env.RAVLO_MATTER_LOG_LEVEL ?? 'notice';
Logger.format = 'plain';
Logger.destinations.default.write = (text) => process.stderr.write(`${text}\n`);
const env = Environment.default;
env.vars.set('storage.path', path.join(stateDir, 'matter'));
if (options.interface) env.vars.set('mdns.networkInterface', options.interface);

const say = (text) => process.stderr.write(`ravlo-matter: ${text}\n`);
const link = new DaemonLink(socketPath);
let bridge = null;
let listed = null;
const states = new Map();

// A covering's command (a position as Matter's lift) to the daemon; the group is the transmitter's
// group, unless a motor of the config is named so.
async function onCommand(name, action, lift) {
  const covering = bridge.coverings.get(name);
  const motor = covering ? name : 'group';
  await link.command(action, motor, action === 'position' ? percentOf(covering, lift) : undefined);
  if (covering) covering.target = action === 'position' ? lift : action === 'open' ? 0 : action === 'close' ? 10000 : null;
}

async function showAll() {
  for (const [name, covering] of bridge.coverings) await showState(covering, states.get(name), link.connected);
  if (bridge.groupCovering) await showReachable(bridge.groupCovering, link.connected);
}

// How the bridge is paired, for the daemon's page: at each connection and whenever a home app
// pairs it or leaves it.
let pairingTimer = null;
function tellPairing() {
  clearTimeout(pairingTimer);
  pairingTimer = setTimeout(() => {
    if (!bridge || !link.connected) return;
    const { commissioning } = bridge.server.state;
    const { manualPairingCode, qrPairingCode } = commissioning.pairingCodes;
    link.pairing({ manual: manualPairingCode, qr: qrPairingCode, paired: commissioning.commissioned,
                   fabrics: Object.keys(commissioning.fabrics).length })
      .catch((e) => say(`cannot tell the daemon how the bridge is paired: ${e.message}`));
  }, 100);
}

link.on('retry', say);
link.on('connected', tellPairing);
link.on('lost', (why) => {
  say(`${socketPath}: ${why}; the coverings are unreachable until the daemon is back`);
  states.clear();
  if (bridge) showAll().catch((e) => say(`cannot show the coverings unreachable: ${e.message}`));
});
link.on('state', (name, state) => {
  states.set(name, state);
  const covering = bridge?.coverings.get(name);
  if (covering) showState(covering, state, link.connected).catch((e) => say(`${name}: ${e.message}`));
});

const started = new Promise((resolve) => {
  link.on('motors', async (motors, group) => {
    const key = JSON.stringify({ motors, group });
    if (bridge) {
      if (key !== listed) say('the daemon\'s motors changed; restart ravlo-matter to follow them');
      await showAll().catch(() => {});
      return;
    }
    listed = key;
    if (motors.length + (group ? 1 : 0) > kMaxCoverings) {
      fail(3, `${motors.length} motors: one bridge carries at most ${kMaxCoverings} coverings`);
    }
    try {
      bridge = await makeBridge({ motors, group, ...pairing, port, onCommand });
    } catch (e) {
      fail(2, `the Matter node cannot be made: ${e.message}`);
    }
    resolve();
  });
});
link.start();
say(`waiting for the daemon at ${socketPath}`);
await started;
// Online is as soon as the node serves. start() resolves later: it first tries the subscriptions
// of the last run again, one controller after the other, and a controller that has gone for good
// holds it up for its whole connection timeout (some 15 s) while the others are served already.
const online = new Promise((resolve) => bridge.server.lifecycle.online.once(resolve));
const starting = bridge.server.start();
starting.catch((e) => fail(2, `the Matter node cannot start: ${e.message}`));
await Promise.race([online, starting]);
await showAll();
bridge.server.events.commissioning.fabricsChanged.on(tellPairing);
tellPairing();
const { commissioning } = bridge.server.state;
say(`${bridge.coverings.size} covering(s)${bridge.groupCovering ? ' and the group' : ''} on port ${port}`);
if (!commissioning.commissioned) {
  const { manualPairingCode, qrPairingCode } = commissioning.pairingCodes;
  say(`not paired yet: manual pairing code ${manualPairingCode}, QR payload ${qrPairingCode}`);
}
// Ready for the tests and the service manager's log.
process.stdout.write(`${JSON.stringify({ ready: true, commissioned: commissioning.commissioned })}\n`);

let closing = false;
async function shutdown() {
  if (closing) return;
  closing = true;
  setTimeout(() => process.exit(1), 5000).unref();
  link.stop();
  await bridge.server.close().catch((e) => say(`close: ${e.message}`));
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
