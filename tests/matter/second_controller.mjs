// A second Matter controller for the matter test, in a process of its own so that the test can
// make it vanish (SIGKILL) mid-session: it commissions the bridge with the code it is given (a
// commissioning window the first controller opened), subscribes, prints "subscribed", and waits.
// Usage: node second_controller.mjs STORAGE_DIR MANUAL_CODE   (MATTER_INTERFACE set)
import { Environment, Logger } from '@matter/main';
import { GeneralCommissioning } from '@matter/main/clusters/general-commissioning';
import { ManualPairingCodeCodec } from '@matter/main/types';
import { CommissioningController } from '@project-chip/matter.js';

const [storage, code] = process.argv.slice(2);
process.argv.length = 2;
Logger.level = 'error';
Environment.default.vars.set('storage.path', storage);
Environment.default.vars.set('mdns.networkInterface', process.env.MATTER_INTERFACE);
const controller = new CommissioningController({
  environment: { environment: Environment.default, id: 'second' },
  autoConnect: false,
  adminFabricLabel: 'second',
});
await controller.start();
const { passcode, shortDiscriminator } = ManualPairingCodeCodec.decode(code);
const nodeId = await controller.commissionNode({
  commissioning: { regulatoryLocation: GeneralCommissioning.RegulatoryLocationType.IndoorOutdoor, regulatoryCountryCode: 'XX' },
  discovery: { identifierData: { shortDiscriminator }, discoveryCapabilities: { onIpNetwork: true } },
  passcode,
}, { connectNodeAfterCommissioning: false });
const node = await controller.getNode(nodeId);
node.connect({ subscribeMinIntervalFloorSeconds: 0, subscribeMaxIntervalCeilingSeconds: 30 });
await node.events.initialized;
console.log('subscribed');
setInterval(() => {}, 1000);
