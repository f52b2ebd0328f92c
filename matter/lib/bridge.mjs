// The Matter side of ravlo-matter: a bridge node (an aggregator) with one bridged Window
// Covering per configured motor (lift, position aware), named as in the daemon's config, and the
// transmitter's group as a covering without position when the daemon offers it. Commands go to
// the daemon; states come from it. Matter's lift is 0 fully open to 10000 fully closed, in
// hundredths of a percent; the daemon's position is the motor's own percent, 0 at the end its
// open command runs to (the closed end of a motor mounted with invert). So, as Home Assistant's
// cover reads it through MQTT, a lift is the motor's percent turned round for an inverted motor;
// open and close the daemon turns round itself.
import { Endpoint, Environment, Logger, ServerNode, VendorId } from '@matter/main';
import { BridgedDeviceBasicInformationServer } from '@matter/main/behaviors/bridged-device-basic-information';
import { WindowCoveringServer } from '@matter/main/behaviors/window-covering';
import { WindowCovering } from '@matter/main/clusters/window-covering';
import { WindowCoveringDevice } from '@matter/main/devices/window-covering';
import { AggregatorEndpoint } from '@matter/main/endpoints/aggregator';
import { StatusCode, StatusResponseError } from '@matter/main/types';
import { kProductId, kVendorId } from './pairing.mjs';

const Movement = WindowCovering.MovementStatus;
export const kGroupName = 'group';

// Where the coverings' commands go: (name, action, value) -> a promise that the daemon queued it.
let commandSink = async () => { throw new Error('no daemon'); };

async function send(behavior, action, value) {
  const name = behavior.agent.get(BridgedDeviceBasicInformationServer).state.nodeLabel;
  try {
    await commandSink(name, action, value);
  } catch (e) {
    throw new StatusResponseError(`${name}: ${e.message}`, StatusCode.Failure);
  }
}

// The coverings only pass commands on: where a motor is, and whether it moves, is what the
// daemon's states say.
const PassingOn = (Server) => class extends Server {
  initialize() {
    this.internal.disableOperationalModeHandling = true;
    return super.initialize();
  }
  upOrOpen() { return send(this, 'open'); }
  downOrClose() { return send(this, 'close'); }
  stopMotion() { return send(this, 'stop'); }
};

class MotorCoveringServer extends PassingOn(WindowCoveringServer.with(
  WindowCovering.Feature.Lift,
  WindowCovering.Feature.PositionAwareLift,
)) {
  goToLiftPercentage({ liftPercent100thsValue: v }) {
    if (!Number.isInteger(v) || v < 0 || v > 10000) {
      throw new StatusResponseError(`a lift of ${v} is out of 0 to 10000`, StatusCode.ConstraintError);
    }
    return send(this, 'position', v);
  }
}

class GroupCoveringServer extends PassingOn(WindowCoveringServer.with(WindowCovering.Feature.Lift)) {}

const MotorCovering = WindowCoveringDevice.with(MotorCoveringServer, BridgedDeviceBasicInformationServer);
const GroupCovering = WindowCoveringDevice.with(GroupCoveringServer, BridgedDeviceBasicInformationServer);

const kTypes = {
  blind: [WindowCovering.WindowCoveringType.Rollershade, WindowCovering.EndProductType.RollerShade],
  shade: [WindowCovering.WindowCoveringType.Rollershade, WindowCovering.EndProductType.RollerShade],
  awning: [WindowCovering.WindowCoveringType.Awning, WindowCovering.EndProductType.AwningTerracePatio],
  curtain: [WindowCovering.WindowCoveringType.Drapery, WindowCovering.EndProductType.SlidingCurtain],
  shutter: [WindowCovering.WindowCoveringType.RollershadeExterior, WindowCovering.EndProductType.RollerShutter],
};

const stopped = { global: Movement.Stopped, lift: Movement.Stopped, tilt: Movement.Stopped };

function coveringEndpoint(motor, index) {
  const [type, endProductType] = kTypes[motor.device_class] ?? kTypes.shade;
  return new Endpoint(MotorCovering, {
    id: `motor-${motor.name}`,
    bridgedDeviceBasicInformation: {
      nodeLabel: motor.name,
      productName: 'Motor',
      serialNumber: `receiver ${motor.id}, channels ${motor.channels.join(',')}`,
      uniqueId: `motor-${motor.name}`,
      reachable: false,
    },
    windowCovering: {
      type,
      endProductType,
      configStatus: { operational: true, onlineReserved: true, liftPositionAware: true },
      currentPositionLiftPercent100ths: null,
      targetPositionLiftPercent100ths: null,
      currentPositionLiftPercentage: null,
      operationalStatus: stopped,
    },
  });
}

function groupEndpoint() {
  return new Endpoint(GroupCovering, {
    id: 'group',
    bridgedDeviceBasicInformation: {
      nodeLabel: kGroupName,
      productName: 'Every receiver',
      uniqueId: 'group',
      reachable: false,
    },
    windowCovering: {
      type: WindowCovering.WindowCoveringType.Rollershade,
      endProductType: WindowCovering.EndProductType.RollerShade,
      configStatus: { operational: true, onlineReserved: true, liftPositionAware: false },
      operationalStatus: stopped,
    },
  });
}

// The node for the daemon's motors, not started. onCommand(name, action, value) -> promise.
export async function makeBridge({ motors, group, passcode, discriminator, port, onCommand }) {
  commandSink = onCommand;
  const server = await ServerNode.create({
    id: 'bridge',
    network: { port },
    commissioning: { passcode, discriminator },
    productDescription: { name: 'ravlo', deviceType: AggregatorEndpoint.deviceType },
    basicInformation: {
      vendorName: 'ravlo',
      vendorId: VendorId(kVendorId),
      productName: 'ravlo Matter bridge',
      productLabel: 'ravlo',
      nodeLabel: 'ravlo',
      productId: kProductId,
      serialNumber: 'ravlo-matter-1',
      uniqueId: 'ravlo-matter',
    },
  });
  const aggregator = new Endpoint(AggregatorEndpoint, { id: 'aggregator' });
  await server.add(aggregator);
  const coverings = new Map();
  for (const [i, motor] of motors.entries()) {
    const endpoint = coveringEndpoint(motor, i);
    await aggregator.add(endpoint);
    coverings.set(motor.name, { endpoint, invert: motor.invert === true, last: null, target: null });
  }
  let groupCovering = null;
  if (group) {
    groupCovering = groupEndpoint();
    await aggregator.add(groupCovering);
  }
  return { server, coverings, groupCovering };
}

// The lift (0 open .. 10000 closed) of a motor's own percent, and the percent of a lift.
export const liftOf = (covering, percent) => (covering.invert ? 100 - percent : percent) * 100;
export const percentOf = (covering, lift) => {
  const percent = Math.round(lift / 100);
  return covering.invert ? 100 - percent : percent;
};

// Follows a motor's state as the daemon's socket writes it ({position, position_valid, moving,
// replying}); connected: the daemon is there at all.
export async function showState(covering, state, connected) {
  const valid = state && state.position_valid && state.position !== null;
  const current = valid ? liftOf(covering, state.position) : null;
  const moving = Boolean(state?.moving);
  let status = stopped;
  let target = current;
  if (moving) {
    // Which way: towards the target a command set, else the way the position went.
    target = covering.target;
    const towards = target ?? (covering.last !== null && current !== null && current < covering.last ? 0 : 10000);
    const way = current !== null && towards < current ? Movement.Opening : Movement.Closing;
    status = { global: way, lift: way, tilt: Movement.Stopped };
  } else {
    covering.target = null;
  }
  if (current !== null) covering.last = current;
  await covering.endpoint.set({
    windowCovering: {
      currentPositionLiftPercent100ths: current,
      currentPositionLiftPercentage: current === null ? null : Math.floor(current / 100),
      targetPositionLiftPercent100ths: target,
      operationalStatus: status,
    },
    bridgedDeviceBasicInformation: { reachable: connected && Boolean(state?.replying) },
  });
}

export async function showReachable(endpoint, reachable) {
  await endpoint.set({ bridgedDeviceBasicInformation: { reachable } });
}

export { Environment, Logger };
