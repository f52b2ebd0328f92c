// The bridge's pairing secret: a passcode and a discriminator made once, at random, and kept in
// the state folder (pairing.json, readable by its owner alone) beside the fabrics; the manual
// code and the QR payload a home app scans are made from them.
import { randomInt } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  DiscoveryCapabilitiesSchema,
  ManualPairingCodeCodec,
  QrPairingCodeCodec,
} from '@matter/main/types';

// A test vendor and product ID: a product sold as certified would need its own.
export const kVendorId = 0xfff1;
export const kProductId = 0x8000;

// Passcodes the Matter specification forbids: all one digit, 12345678, 87654321.
const kForbidden = new Set([12345678, 87654321]);
for (let d = 0; d <= 9; d++) kForbidden.add(d * 11111111);

function valid({ passcode, discriminator }) {
  return Number.isInteger(passcode) && passcode >= 1 && passcode <= 99999998 &&
    !kForbidden.has(passcode) && Number.isInteger(discriminator) && discriminator >= 0 &&
    discriminator <= 4095;
}

export function pairingFile(stateDir) {
  return path.join(stateDir, 'pairing.json');
}

// The state folder's pairing secret, made and written on the first call.
export function loadPairing(stateDir) {
  const file = pairingFile(stateDir);
  if (fs.existsSync(file)) {
    const kept = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (!valid(kept)) throw new Error(`${file}: not a passcode and a discriminator this program made`);
    return { passcode: kept.passcode, discriminator: kept.discriminator };
  }
  let passcode;
  do passcode = randomInt(1, 99999999); while (kForbidden.has(passcode));
  const made = { passcode, discriminator: randomInt(0, 4096) };
  fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(file, `${JSON.stringify(made)}\n`, { mode: 0o600 });
  return made;
}

// The 11-digit manual code and the QR payload ("MT:...") of a bridge on the IP network.
export function pairingCodes({ passcode, discriminator }) {
  return {
    manualPairingCode: ManualPairingCodeCodec.encode({ discriminator, passcode }),
    qrPairingCode: QrPairingCodeCodec.encode([{
      version: 0,
      vendorId: kVendorId,
      productId: kProductId,
      flowType: 0,
      discriminator,
      passcode,
      discoveryCapabilities: DiscoveryCapabilitiesSchema.encode({ onIpNetwork: true }),
    }]),
  };
}
