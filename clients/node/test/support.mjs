// What the client's tests share: the bridge under test, a pseudo-terminal
// standing in for a serial adapter, byte patterns, a table of refusals, and
// for the examples a made-up adapter and a stand-in bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { BridgeError } from 'brisolt-native-io-client';

const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const bridgePath = resolve(
  packageRoot,
  process.env.BRISOLT_BRIDGE ?? '../../build/default/src/brisolt_native_io',
);

// Node has no openpty: a small Python program opens the pair, tells the slave's
// path on its standard error and relays the master to its standard input and
// output, so that the test holds the adapter's far end as two pipes. It keeps
// the slave open too, so that the line stays up while the bridge opens and
// closes its side.
const relay = String.raw`
import fcntl, os, pty, select, sys, tty
master, slave = pty.openpty()
tty.setraw(slave)
os.write(2, (os.ttyname(slave) + "\n").encode())
fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
outgoing = bytearray()
stdin_open = True
while True:
    readers = [master]
    if stdin_open and len(outgoing) < (1 << 20):
        readers.append(0)
    ready, writable, _ = select.select(readers, [master] if outgoing else [], [])
    if master in ready:
        try:
            data = os.read(master, 65536)
        except BlockingIOError:
            data = b""
        view = memoryview(data)
        while view:
            view = view[os.write(1, view):]
    if 0 in ready:
        data = os.read(0, 65536)
        if data:
            outgoing += data
        else:
            stdin_open = False
    if master in writable:
        try:
            del outgoing[:os.write(master, outgoing)]
        except BlockingIOError:
            pass
`;

export class PtyPeer {
  static async open() {
    const child = spawn('/usr/bin/python3', ['-c', relay], { stdio: ['pipe', 'pipe', 'pipe'] });
    const peer = new PtyPeer(child);
    peer.path = await new Promise((resolvePath, reject) => {
      let text = '';
      child.stderr.on('data', (chunk) => {
        text += chunk.toString();
        const end = text.indexOf('\n');
        if (end !== -1) resolvePath(text.slice(0, end));
      });
      child.once('error', reject);
      child.once('exit', (code) => reject(new Error(`pty relay ended (${code}): ${text}`)));
    });
    return peer;
  }

  constructor(child) {
    this.child = child;
    this.chunks = [];
    this.received = 0;
    this.waiters = [];
    child.stdout.on('data', (chunk) => {
      this.chunks.push(chunk);
      this.received += chunk.length;
      this.waiters = this.waiters.filter((w) => (this.received >= w.size ? (w.resolve(), false) : true));
    });
  }

  /** Bytes the adapter sends: they reach the bridge's port. */
  async write(bytes) {
    if (!this.child.stdin.write(bytes)) await once(this.child.stdin, 'drain');
  }

  /** Waits until the bridge has written `size` bytes to the port, and gives them all. */
  async read(size, ms = 10000) {
    if (this.received < size) {
      await new Promise((resolveWait, reject) => {
        const timer = setTimeout(() => reject(new Error(`the port received ${this.received} of ${size} bytes`)), ms);
        this.waiters.push({ size, resolve: () => (clearTimeout(timer), resolveWait()) });
      });
    }
    return Buffer.concat(this.chunks);
  }

  close() {
    this.child.kill('SIGKILL');
  }
}

/** A byte pattern that does not repeat within 64 KiB, from any offset. */
export function pattern(offset, length, seed = 0) {
  const bytes = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) {
    const n = offset + i;
    bytes[i] = (n * 131 + (n >>> 8) * 7 + (n >>> 16) + seed) & 0xff;
  }
  return bytes;
}

// Sends each case's request and expects it refused with the error class,
// code and message of its row: [what, action, fields, class, code, message].
export async function expectRefusals(bridge, cases) {
  for (const [what, action, fields, kind, code, message] of cases) {
    const error = await bridge.request(action, fields).then(
      () => assert.fail(`${what}: succeeded`),
      (e) => e,
    );
    assert.ok(error instanceof kind, `${what}: ${error}`);
    assert.ok(error instanceof BridgeError, what);
    assert.equal(error.name, kind.name, what);
    assert.equal(error.code, code, what);
    assert.match(error.message, message, what);
  }
}

/**
 * A made-up serial adapter on a pseudo-terminal. Each command that ends in a
 * carriage return gets its reply line ("?" for one it does not know), a blank
 * line and the ">" prompt; with `echo` the command comes back first. Commands
 * in `silent` get no answer at all. `lineEnd` ends each line it sends;
 * `byteAtATime` sends the answer one byte every 2 ms, so that it reaches the
 * bridge in many reads.
 */
export class AdapterPeer {
  static REPLIES = { ATI: 'LAB ADAPTER 1.0', '0100': '41 00 BE 3F A8 13' };

  static async open(options = {}) {
    return new AdapterPeer(await PtyPeer.open(), options);
  }

  constructor(pty, { echo = false, lineEnd = '\r', byteAtATime = false, silent = [] } = {}) {
    this.pty = pty;
    this.path = pty.path;
    let pending = '';
    let answering = Promise.resolve();
    pty.child.stdout.on('data', (chunk) => {
      pending += chunk.toString('latin1');
      for (let end = pending.indexOf('\r'); end !== -1; end = pending.indexOf('\r')) {
        const command = pending.slice(0, end);
        pending = pending.slice(end + 1);
        if (silent.includes(command)) continue;
        const lines = [...(echo ? [command] : []), AdapterPeer.REPLIES[command] ?? '?'];
        const answer = Buffer.from(lines.map((line) => line + lineEnd).join('') + lineEnd + '>', 'latin1');
        answering = answering.then(async () => {
          if (!byteAtATime) return this.pty.write(answer);
          for (const byte of answer) {
            await this.pty.write(Buffer.from([byte]));
            await sleep(2);
          }
        });
      }
    });
  }

  close() {
    this.pty.close();
  }
}

// A stand-in for the bridge, for what this machine cannot give (CAN, BLE): it
// answers each request with the result its scenario holds for the action ({}
// when none), or the failure it holds, then writes the scenario's events for
// that action, and logs every request line. It ends at the end of input.
const standIn = String.raw`#!/usr/bin/python3
import json, os, sys
scenario = json.loads(os.environ["BRISOLT_STAND_IN"])
with open(scenario["log"], "a") as log:
    for line in sys.stdin:
        log.write(line)
        log.flush()
        request = json.loads(line)
        action = request.get("action")
        if action in scenario.get("failures", {}):
            lines = [{"id": request.get("id"), "ok": False, "error": scenario["failures"][action]}]
        else:
            lines = [{"id": request.get("id"), "ok": True,
                      "result": scenario.get("results", {}).get(action, {})}]
        lines += scenario.get("events", {}).get(action, [])
        sys.stdout.write("".join(json.dumps(item) + "\n" for item in lines))
        sys.stdout.flush()
`;

/**
 * Writes the stand-in bridge into `directory`: its path, the environment that
 * gives it `scenario`, and requests(), the requests it read as [action,
 * fields without id and action].
 */
export function standInBridge(directory, scenario) {
  const path = join(directory, 'stand_in_bridge');
  const log = join(directory, 'requests.log');
  writeFileSync(path, standIn);
  chmodSync(path, 0o755);
  writeFileSync(log, '');
  const env = { ...process.env, BRISOLT_STAND_IN: JSON.stringify({ ...scenario, log }) };
  const requests = () =>
    readFileSync(log, 'utf8')
      .split('\n')
      .filter((line) => line)
      .map((line) => {
        const { id, action, ...fields } = JSON.parse(line);
        return [action, fields];
      });
  return { path, env, requests };
}
