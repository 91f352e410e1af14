// What the client's tests share: the bridge under test, a pseudo-terminal
// standing in for a serial adapter, byte patterns, and a table of refusals.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { dirname, resolve } from 'node:path';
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
