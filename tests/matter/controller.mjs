// A matter.js controller (the CommissioningController of @project-chip/matter.js) for the
// Matter tests and the benchmark: on the namespace's interface (MATTER_INTERFACE), its fabric
// kept in a folder of the caller's, and a bridge commissioned with a manual pairing code,
// connected and subscribed.
import { Environment } from '@matter/main';
import { BridgedDeviceBasicInformation } from '@matter/main/clusters/bridged-device-basic-information';
import { GeneralCommissioning } from '@matter/main/clusters/general-commissioning';
import { WindowCovering } from '@matter/main/clusters/window-covering';
import { MdnsService } from '@matter/main/protocol';
import { ManualPairingCodeCodec } from '@matter/main/types';
import { CommissioningController } from '@project-chip/matter.js';

export const kSubscribe = { subscribeMinIntervalFloorSeconds: 0, subscribeMaxIntervalCeilingSeconds: 30 };

export async function startController(storage, id) {
  Environment.default.vars.set('storage.path', storage);
  Environment.default.vars.set('mdns.networkInterface', process.env.MATTER_INTERFACE);
  const controller = new CommissioningController({
    environment: { environment: Environment.default, id },
    autoConnect: false,
    adminFabricLabel: id,
  });
  await controller.start();
  return controller;
}

// The bridge of the manual code, paired, connected and its first report in.
export async function commission(controller, manualCode) {
  const { passcode, shortDiscriminator } = ManualPairingCodeCodec.decode(manualCode);
  const nodeId = await controller.commissionNode({
    commissioning: { regulatoryLocation: GeneralCommissioning.RegulatoryLocationType.IndoorOutdoor, regulatoryCountryCode: 'XX' },
    discovery: { identifierData: { shortDiscriminator }, discoveryCapabilities: { onIpNetwork: true } },
    passcode,
  }, { connectNodeAfterCommissioning: false });
  const node = await controller.getNode(nodeId);
  node.connect(kSubscribe);  // the subscription's intervals go here, not to the controller
  await node.events.initialized;
  return node;
}

// The bridge's coverings by name: endpoint number, the covering's and the bridged device's
// cluster clients.
export async function coveringsOf(node) {
  const coverings = new Map();
  const aggregator = node.getDevices().find((d) => d.getChildEndpoints().length > 0);
  for (const ep of aggregator.getChildEndpoints()) {
    const info = ep.getClusterClient(BridgedDeviceBasicInformation.Cluster);
    const wc = ep.getClusterClient(WindowCovering.Complete);
    coverings.set(await info.getNodeLabelAttribute(), { number: ep.getNumber(), info, wc });
  }
  return coverings;
}

export async function closeController(controller) {
  await controller?.close().catch(() => {});
  // close() leaves the shared mDNS service open, which would keep the process alive.
  if (Environment.default.has(MdnsService)) await Environment.default.get(MdnsService)[Symbol.asyncDispose]();
}
