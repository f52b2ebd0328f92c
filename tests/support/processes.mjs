// The programs a Node test starts (the built ravlo, the simulator), each with its standard
// output and error kept as text, stopped by process ID; and a bounded wait.
import { spawn } from 'node:child_process';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until condition() (it may be async) gives a true value and returns it; throws after
// timeoutMs, naming what it waited for.
export async function until(what, condition, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

// The promise's outcome, unless it has not settled within ms: then an error naming what.
export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms); })])
    .finally(() => clearTimeout(timer));
}

// Programs started with env; `children` holds those not stopped yet.
export function processes(env) {
  const children = new Set();
  function start(program, args) {
    const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    child.out = '';
    child.err = '';
    child.stdout.on('data', (d) => { child.out += d; });
    child.stderr.on('data', (d) => { child.err += d; });
    child.exited = new Promise((resolve) => child.on('exit', resolve));
    children.add(child);
    return child;
  }
  // SIGTERM, then SIGKILL after 5 s; resolves once it has exited.
  async function stop(child) {
    if (!children.has(child)) return;
    children.delete(child);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await child.exited;
    clearTimeout(timer);
  }
  return { children, start, stop };
}
