// A second Matter controller for the matter test, in a process of its own so that the test can
// make it vanish (SIGKILL) mid-session: it commissions the bridge with the code it is given (a
// commissioning window the first controller opened), subscribes, prints "subscribed", and waits.
// Usage: node second_controller.mjs STORAGE_DIR MANUAL_CODE   (MATTER_INTERFACE set)
import { Logger } from '@matter/main';
import { commission, startController } from './controller.mjs';

const [storage, code] = process.argv.slice(2);
process.argv.length = 2;
Logger.level = 'error';
await commission(await startController(storage, 'second'), code);
console.log('subscribed');
setInterval(() => {}, 1000);
