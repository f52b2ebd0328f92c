// The daemon's side of ravlo-matter: a client of `ravlo bridge`'s control socket (JSON lines).
// One connection learns the configured motors ({"action":"motors"}) and follows them with a
// stream; a second one carries the commands, each answered in order with {"queued":true} or an
// error, and tells the daemon how the bridge is paired ({"action":"pairing"}, answered with
// {"noted":true}), which the daemon shows on its page while this connection lasts. When the daemon goes away (a restart) both are made again: 1 s, then every 2 s, as
// ravlo and the page retry a daemon; meanwhile every motor counts as not replying.
import net from 'node:net';
import { EventEmitter } from 'node:events';

export const kRetryFirstMs = 1000;
export const kRetryMostMs = 2000;
const kMaxLineBytes = 1 << 20;
// The daemon takes a request line of at most 4096 bytes: the motors to stream go in as many
// requests as they need, each adding to the stream of the connection.
const kMaxRequestBytes = 4000;
const kAnswerMs = 5000;  // a command the daemon has not answered by then counts as refused

// The channels of a mask, ascending: [1, 2] for 0b11.
export function channelsOf(mask) {
  const channels = [];
  for (let c = 1; c <= 16; c++) if (mask & (1 << (c - 1))) channels.push(c);
  return channels;
}

// "5:1" for the address a receiver answers for: the motor's lowest channel.
export function polledKey(id, channels) {
  return `${id}:${Math.min(...channels)}`;
}

// {"action":"stream"} lines for the motors, each at most most bytes with its line end.
export function streamRequests(names, most = kMaxRequestBytes) {
  const lines = [];
  let part = [];
  const line = (list) => `${JSON.stringify({ action: 'stream', motors: list })}\n`;
  for (const name of names) {
    if (part.length > 0 && Buffer.byteLength(line([...part, name])) > most) {
      lines.push(line(part));
      part = [];
    }
    part.push(name);
  }
  if (part.length > 0) lines.push(line(part));
  return lines;
}

// Lines of a socket, each parsed as JSON; a line that is not JSON is passed over.
function readLines(socket, onLine) {
  let buffer = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    buffer += chunk;
    if (buffer.length > kMaxLineBytes) {
      socket.destroy(new Error('a line from the daemon is too long'));
      return;
    }
    for (let end; (end = buffer.indexOf('\n')) >= 0;) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        continue;
      }
      onLine(value);
    }
  });
}

function connect(path) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection({ path });
    socket.once('connect', () => {
      socket.removeListener('error', reject);
      resolve(socket);
    });
    socket.once('error', reject);
  });
}

// Events: 'motors' (the list and whether the group is offered, once a connection is made),
// 'state' (name, the motor's state object as the socket writes it), 'adapter' (online),
// 'streaming' (the motors a stream request added, as the daemon names them: "5:1"),
// 'connected', 'lost' (reason).
export class DaemonLink extends EventEmitter {
  constructor(socketPath) {
    super();
    this.socketPath = socketPath;
    this.stream = null;
    this.commands = null;
    this.pending = [];  // answers awaited on the command connection, oldest first
    this.byPolled = new Map();  // "5:1" -> motor name
    this.connected = false;
    this.stopped = false;
    this.timer = null;
  }

  start() {
    this.stopped = false;
    this.tryConnect(0);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    this.drop('stopped');
  }

  // Queues a command: action is open, close, stop or position (value 0..100); motor a
  // configured name or "group". Resolves once the daemon has queued it, rejects with its reason.
  command(action, motor, value) {
    const request = { action, motor };
    if (value !== undefined) request.value = value;
    return this.request(request);
  }

  // Tells the daemon how the bridge is paired: { manual, qr, paired, fabrics }.
  pairing(state) {
    return this.request({ action: 'pairing', ...state });
  }

  request(request) {
    if (!this.connected || !this.commands) {
      return Promise.reject(new Error('no connection to the daemon'));
    }
    return new Promise((resolve, reject) => {
      const waiting = { resolve, reject };
      waiting.timer = setTimeout(() => {
        // Its answer, when it comes, still takes its place in the order.
        waiting.resolve = waiting.reject = () => {};
        reject(new Error(`the daemon did not answer within ${kAnswerMs / 1000} s`));
      }, kAnswerMs);
      this.pending.push(waiting);
      this.commands.write(`${JSON.stringify(request)}\n`);
    });
  }

  async tryConnect(waitedMs) {
    if (this.stopped) return;
    try {
      const stream = await connect(this.socketPath);
      const commands = await connect(this.socketPath).catch((e) => {
        stream.destroy();
        throw e;
      });
      if (this.stopped) {
        stream.destroy();
        commands.destroy();
        return;
      }
      this.attach(stream, commands);
    } catch (e) {
      const wait = waitedMs <= 0 ? kRetryFirstMs : kRetryMostMs;
      this.emit('retry', `${this.socketPath}: ${e.code || e.message}; trying again in ${wait / 1000} s`);
      this.timer = setTimeout(() => this.tryConnect(wait), wait);
    }
  }

  attach(stream, commands) {
    this.stream = stream;
    this.commands = commands;
    let listed = false;
    const lost = (why) => {
      if (this.stream !== stream) return;
      this.drop(why);
      if (!this.stopped) this.timer = setTimeout(() => this.tryConnect(kRetryFirstMs), kRetryFirstMs);
    };
    for (const s of [stream, commands]) {
      s.on('error', (e) => lost(e.code || e.message));
      s.on('close', () => lost('the daemon closed the connection'));
    }
    readLines(commands, (answer) => {
      const waiting = this.pending.shift();
      if (!waiting) return;
      clearTimeout(waiting.timer);
      if (answer.queued === true || answer.noted === true) waiting.resolve();
      else waiting.reject(new Error(answer.error || 'the daemon did not queue it'));
    });
    readLines(stream, (line) => {
      if (!listed && Array.isArray(line.motors)) {
        listed = true;
        this.byPolled = new Map(line.motors.map((m) => [polledKey(m.id, m.channels), m.name]));
        this.connected = true;
        this.emit('connected');
        this.emit('motors', line.motors, line.group === true);
        for (const request of streamRequests(line.motors.map((m) => m.name))) stream.write(request);
        return;
      }
      if (Array.isArray(line.streaming)) {
        this.emit('streaming', line.streaming);
        return;
      }
      if (line.state) {
        const name = this.byPolled.get(polledKey(line.state.id, line.state.channels));
        if (name !== undefined) this.emit('state', name, line.state);
      } else if (line.adapter) {
        this.emit('adapter', line.adapter === 'online');
      } else if (line.error) {
        this.emit('retry', listed ? `the daemon refused the stream: ${line.error}`
          : `the daemon does not list its motors (${line.error}): it is older than this program`);
      }
    });
    stream.write(`${JSON.stringify({ action: 'motors' })}\n`);
  }

  drop(why) {
    const wasConnected = this.connected;
    this.connected = false;
    for (const s of [this.stream, this.commands]) if (s) s.destroy();
    this.stream = null;
    this.commands = null;
    for (const waiting of this.pending.splice(0)) {
      clearTimeout(waiting.timer);
      waiting.reject(new Error(`the daemon went away: ${why}`));
    }
    if (wasConnected) this.emit('lost', why);
  }
}
