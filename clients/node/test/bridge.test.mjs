// The client against the real bridge; serial on a pseudo-terminal.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { test } from 'node:test';

import {
  Bridge,
  BridgeError,
  BridgeExited,
  BluetoothPermissionDenied,
  BluetoothUnavailable,
  DeviceNotFound,
  EventOverflow,
  J1939PolicyRejected,
  J1939Unavailable,
  NativeIoError,
  NativeIoTimeout,
  SocketCanUnavailable,
} from 'brisolt-native-io-client';

import { bridgePath, expectRefusals, pattern, PtyPeer } from './support.mjs';

const start = (options = {}) => Bridge.start(bridgePath, options);

// Runs `body` with a bridge and a pseudo-terminal whose slave the bridge has
// open as its serial port; both are ended afterwards, whatever happens.
async function withSerial(options, body) {
  const peer = await PtyPeer.open();
  const bridge = await start(options);
  try {
    const connected = await bridge.request('connect_serial', { port: peer.path, baudrate: 921600 });
    assert.deepEqual(connected, { connected: true, port: peer.path, baudrate: 921600 });
    return await body(bridge, peer);
  } finally {
    await bridge.close();
    peer.close();
  }
}

function within(ms, promise, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
    }),
  ]);
}

test('status reports the platform and the channels', async () => {
  const bridge = await start();
  const status = await bridge.request('status');
  assert.equal(status.platform, 'linux');
  assert.match(status.runtimeVersion, /^brisolt_native_io /);
  assert.equal(status.serial.available, true);
  assert.deepEqual(status.j1939.allowedPgns, [60928, 65226, 65227]);
  assert.equal(await bridge.close(), 0);
});

test('each refusal rejects with the error class of its code, and the bridge goes on', async () => {
  const cases = [
    ['an unknown action', 'no_such_action', {}, NativeIoError, 'NATIVE_IO_ERROR', /not allowlisted/],
    ['a field of the wrong type', 'connect_serial', { port: '/dev/null', baudrate: [] }, NativeIoError, 'NATIVE_IO_ERROR', /./],
    ['a port that is not there', 'connect_serial', { port: '/nonexistent/ttyUSB9' }, DeviceNotFound, 'DEVICE_NOT_FOUND', /not found/],
    ['a write with no port', 'write_serial', { data: 'QQ==' }, NativeIoError, 'NATIVE_IO_ERROR', /No serial adapter/],
    ['a refused interface name', 'connect_can', { interface: 'can.0' }, SocketCanUnavailable, 'SOCKETCAN_UNAVAILABLE', /SocketCAN/],
    ['a J1939 request with no session', 'request_j1939', { pgn: 60928 }, J1939Unavailable, 'J1939_UNAVAILABLE', /J1939/],
    ['a J1939 source address outside the range', 'connect_j1939', { interface: 'vcan0', sourceAddress: 254 }, J1939PolicyRejected, 'J1939_POLICY_REJECTED', /address range/],
  ];
  const bridge = await start();
  try {
    await expectRefusals(bridge, cases);
    assert.equal((await bridge.request('status')).platform, 'linux');
  } finally {
    await bridge.close();
  }
});

test('a port another bridge holds is refused as BluetoothPermissionDenied', async () => {
  await withSerial({}, async (_, peer) => {
    const second = await start();
    try {
      await assert.rejects(second.request('connect_serial', { port: peer.path }), (e) => {
        assert.ok(e instanceof BluetoothPermissionDenied, String(e));
        assert.equal(e.code, 'BLUETOOTH_PERMISSION_DENIED');
        return true;
      });
    } finally {
      await second.close();
    }
  });
});

// The codes that need a Bluetooth adapter or a stuck device: a stand-in bridge
// answers every request with the failure code the request names.
test('every failure code gives its class, an unknown one a BridgeError', async () => {
  const standIn = String.raw`
import json, sys
for line in sys.stdin:
    request = json.loads(line)
    sys.stdout.write(json.dumps({"id": request["id"], "ok": False, "error": {"code": request["code"], "message": "m"}}) + "\n")
    sys.stdout.flush()
`;
  const bridge = await Bridge.start('/usr/bin/python3', { args: ['-c', standIn] });
  const classes = {
    J1939_POLICY_REJECTED: J1939PolicyRejected,
    J1939_UNAVAILABLE: J1939Unavailable,
    SOCKETCAN_UNAVAILABLE: SocketCanUnavailable,
    BLUETOOTH_PERMISSION_DENIED: BluetoothPermissionDenied,
    BLUETOOTH_UNAVAILABLE: BluetoothUnavailable,
    DEVICE_NOT_FOUND: DeviceNotFound,
    NATIVE_IO_TIMEOUT: NativeIoTimeout,
    NATIVE_IO_ERROR: NativeIoError,
    SOME_NEWER_CODE: BridgeError,
  };
  try {
    for (const [code, kind] of Object.entries(classes)) {
      const error = await bridge.request('status', { code }).catch((e) => e);
      assert.equal(error.constructor, kind, code);
      assert.equal(error.code, code);
      assert.equal(error.message, 'm');
    }
  } finally {
    assert.equal(await bridge.close(), 0);
  }
});

test('64 KiB cross the serial port exactly, both ways', async () => {
  await withSerial({}, async (bridge, peer) => {
    // Host to adapter: write_serial takes at most 4096 bytes a request; the
    // sixteen requests are written at once and answered in order.
    const sent = pattern(0, 65536, 1);
    const writes = [];
    for (let offset = 0; offset < sent.length; offset += 4096) {
      writes.push(bridge.request('write_serial', { data: sent.subarray(offset, offset + 4096).toString('base64') }));
    }
    for (const result of await Promise.all(writes)) assert.deepEqual(result, { written: 4096 });
    assert.ok((await peer.read(sent.length)).equals(sent));

    // Adapter to host.
    const arriving = pattern(0, 65536, 2);
    const events = bridge.events('serial');
    await peer.write(arriving);
    const parts = [];
    let size = 0;
    for await (const event of events) {
      assert.equal(event.event, 'data');
      const bytes = Buffer.from(event.data, 'base64');
      parts.push(bytes);
      size += bytes.length;
      if (size >= arriving.length) break;
    }
    assert.ok(Buffer.concat(parts).equals(arriving));
    assert.deepEqual(await bridge.request('disconnect_serial'), { disconnected: true });
  });
});

// Feeds `total` bytes of the pattern into the port, as fast as the line takes them.
async function feed(peer, total) {
  for (let offset = 0; offset < total; offset += 65536) {
    await peer.write(pattern(offset, Math.min(65536, total - offset)));
  }
}

test('10 000 serial events through events() without loss; throughput beside a raw read', async (t) => {
  // At most 4096 bytes an event: this many bytes make at least 10 000 events.
  const total = 10000 * 4096;
  const figures = await withSerial({}, async (bridge, peer) => {
    const events = bridge.events('serial');
    const begun = process.hrtime.bigint();
    const feeding = feed(peer, total);
    let received = 0;
    let count = 0;
    for await (const event of events) {
      const bytes = Buffer.from(event.data, 'base64');
      const expected = pattern(received, bytes.length);
      if (!bytes.equals(expected)) assert.fail(`event ${count} differs at byte ${received}`);
      received += bytes.length;
      count += 1;
      if (received >= total) break;
    }
    const seconds = Number(process.hrtime.bigint() - begun) / 1e9;
    await feeding;
    assert.equal(received, total);
    assert.ok(count >= 10000, `${count} events`);
    return { count, seconds };
  });

  // The same stream read raw from the bridge's output: lines counted and their
  // bytes summed from the Base64 length, nothing parsed.
  const raw = await rawRead(total);
  const rate = (events, seconds) => Math.round(events / seconds);
  t.diagnostic(
    `serial events: client ${figures.count} events in ${figures.seconds.toFixed(2)} s, ` +
      `${rate(figures.count, figures.seconds)} events/s, ${(total / figures.seconds / 1e6).toFixed(1)} MB/s; ` +
      `raw read ${raw.count} events in ${raw.seconds.toFixed(2)} s, ${rate(raw.count, raw.seconds)} events/s, ` +
      `${(total / raw.seconds / 1e6).toFixed(1)} MB/s`,
  );
});

const EVENT_FRAME = JSON.stringify({ event: 'data', channel: 'serial', data: '' }).length;

async function rawRead(total) {
  const peer = await PtyPeer.open();
  const child = spawn(bridgePath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    child.stdin.write(JSON.stringify({ id: 1, action: 'connect_serial', port: peer.path, baudrate: 921600 }) + '\n');
    let connected = false;
    let received = 0;
    let count = 0;
    let lineLength = 0;
    let tail = '';
    let begun = 0n;
    const done = new Promise((resolveDone, reject) => {
      child.stdout.on('data', (chunk) => {
        let start = 0;
        for (let end = chunk.indexOf(10); end !== -1; end = chunk.indexOf(10, start)) {
          lineLength += end - start;
          tail = (tail + chunk.toString('latin1', Math.max(start, end - 4), end)).slice(-4);
          if (!connected) {
            connected = true;
            begun = process.hrtime.bigint();
            feed(peer, total).catch(reject);
          } else {
            // {"event":"data","channel":"serial","data":"<Base64>"}
            const base64 = lineLength - EVENT_FRAME;
            received += (base64 / 4) * 3 - (tail.endsWith('=="}') ? 2 : tail.endsWith('="}') ? 1 : 0);
            count += 1;
          }
          lineLength = 0;
          tail = '';
          start = end + 1;
        }
        lineLength += chunk.length - start;
        tail = (tail + chunk.toString('latin1', Math.max(start, chunk.length - 4))).slice(-4);
        if (received >= total) resolveDone();
      });
    });
    await done;
    assert.equal(received, total);
    return { count, seconds: Number(process.hrtime.bigint() - begun) / 1e9 };
  } finally {
    child.stdin.end();
    await once(child, 'exit');
    peer.close();
  }
}

test('a stream nobody reads holds eventLimit events, then ends with EventOverflow; requests go on', async () => {
  await withSerial({ eventLimit: 4 }, async (bridge, peer) => {
    const stalled = bridge.events('serial');
    const seen = [];
    let size = 0;
    const all = new Promise((resolveAll) => {
      bridge.on('event', (event) => {
        seen.push(event);
        size += Buffer.from(event.data, 'base64').length;
        if (size >= 65536) resolveAll();
      });
    });
    await peer.write(pattern(0, 65536));
    await all;
    assert.equal((await bridge.request('status')).platform, 'linux');
    assert.ok(seen.length > 4, `${seen.length} events`);

    const held = [];
    const error = await (async () => {
      for await (const event of stalled) held.push(event);
    })().then(
      () => assert.fail('the stream ended without EventOverflow'),
      (e) => e,
    );
    assert.ok(error instanceof EventOverflow, String(error));
    assert.deepEqual(held, seen.slice(0, 4));
    assert.equal(error.dropped, seen.length - 4);
    assert.equal(error.limit, 4);
    assert.deepEqual(await stalled.next(), { value: undefined, done: true });
  });
});

test('a failure with id null fails the oldest pending request and is a protocolError', async () => {
  const deep = JSON.parse('['.repeat(70) + ']'.repeat(70));
  const cases = [
    ['nested too deep', { nest: deep }, /deeper than 64 levels/],
    // 1 MiB and more in one line: the client waits for 'drain' as it writes it.
    ['too long', { pad: 'x'.repeat(1048576 + 10) }, /longer than 1048576 bytes/],
  ];
  const bridge = await start();
  const reported = [];
  bridge.on('protocolError', (error) => reported.push(error));
  try {
    for (const [what, fields, message] of cases) {
      const [bad, good] = await Promise.allSettled([bridge.request('status', fields), bridge.request('status')]);
      assert.equal(bad.status, 'rejected', what);
      assert.ok(bad.reason instanceof NativeIoError, `${what}: ${bad.reason}`);
      assert.match(bad.reason.message, message, what);
      assert.equal(good.status, 'fulfilled', what);
      assert.equal(good.value.platform, 'linux', what);
      assert.equal(reported.at(-1), bad.reason, what);
    }
    assert.equal(reported.length, cases.length);
  } finally {
    await bridge.close();
  }
});

test('a failure with id null answering a request that timed out is dropped with it', async () => {
  const bridge = await start();
  const reported = [];
  bridge.on('protocolError', (error) => reported.push(error));
  try {
    process.kill(bridge.pid, 'SIGSTOP');
    const unreadable = bridge.request('status', { nest: JSON.parse('['.repeat(70) + ']'.repeat(70)) }, { timeoutMs: 100 });
    await assert.rejects(unreadable, { name: 'TimeoutError' });
    const next = bridge.request('status');
    process.kill(bridge.pid, 'SIGCONT');
    // The bridge answers in order: the null-id failure is the late answer to
    // the request that timed out, not the next request's.
    assert.equal((await next).platform, 'linux');
    assert.equal(reported.length, 1);
    assert.match(reported[0].message, /deeper than 64 levels/);
  } finally {
    process.kill(bridge.pid, 'SIGCONT');
    await bridge.close();
  }
});

test('lines split into single bytes and many lines in one write are read whole', async () => {
  // A stand-in bridge: the answer to each odd request comes one byte at a
  // time; each even request's answer comes in one write with the previous
  // one's and an event between them.
  const standIn = String.raw`
import json, os, sys, time
for line in sys.stdin:
    request = json.loads(line)
    answer = json.dumps({"id": request["id"], "ok": True, "result": {"echo": request["text"]}}, separators=(",", ":")) + "\n"
    if request["id"] % 2:
        for byte in answer.encode():
            os.write(1, bytes([byte]))
            time.sleep(0.0005)
    else:
        event = json.dumps({"event": "data", "channel": "serial", "data": "QQ=="}) + "\n"
        os.write(1, (event + answer + event).encode())
`;
  const bridge = await Bridge.start('/usr/bin/python3', { args: ['-c', standIn] });
  const events = [];
  bridge.on('event', (event) => events.push(event));
  try {
    // Ids 1 and 3 come a byte at a time, 2 and 4 with events around them.
    const texts = ['a', 'x'.repeat(100000), 'é\n"{}', ''];
    const answers = await Promise.all(texts.map((text) => bridge.request('status', { text })));
    assert.deepEqual(answers.map((a) => a.echo), texts);
    assert.equal(events.length, 4);
  } finally {
    await bridge.close();
  }
});

test('a request that times out rejects with a TimeoutError; its late answer is dropped', async () => {
  const bridge = await start();
  try {
    process.kill(bridge.pid, 'SIGSTOP');
    await assert.rejects(bridge.request('status', {}, { timeoutMs: 200 }), { name: 'TimeoutError' });
    process.kill(bridge.pid, 'SIGCONT');
    // The stopped bridge answers the first request late; the second gets its own answer.
    await assert.rejects(bridge.request('no_such_action'), NativeIoError);
    assert.equal((await bridge.request('list_can')).available, true);
  } finally {
    process.kill(bridge.pid, 'SIGCONT');
    await bridge.close();
  }
});

test('the bridge killed with requests pending fails each with BridgeExited at once', async () => {
  const bridge = await start();
  const events = bridge.events();
  process.kill(bridge.pid, 'SIGSTOP');
  const pending = [bridge.request('status'), bridge.request('list_serial')];
  process.kill(bridge.pid, 'SIGKILL');
  const outcomes = await within(1000, Promise.allSettled(pending), 'BridgeExited');
  for (const outcome of outcomes) {
    assert.equal(outcome.status, 'rejected');
    assert.ok(outcome.reason instanceof BridgeExited, String(outcome.reason));
    assert.equal(outcome.reason.exitStatus, -9);
  }
  assert.deepEqual(await events.next(), { value: undefined, done: true });
  assert.equal(await bridge.close(), -9);
  await assert.rejects(bridge.request('status'), BridgeExited);
});

test('close ends the input: exit status 0, the event streams end, later requests fail', async () => {
  const bridge = await start();
  const events = bridge.events('serial');
  assert.equal((await bridge.request('status')).platform, 'linux');
  const closing = bridge.close();
  await assert.rejects(bridge.request('status'), BridgeExited);
  assert.equal(await closing, 0);
  assert.equal(await bridge.exited, 0);
  assert.deepEqual(await events.next(), { value: undefined, done: true });
});

test('close escalates to SIGTERM and then SIGKILL when the bridge does not end', async () => {
  // A stopped process takes neither the end of its input nor SIGTERM; SIGKILL ends it.
  const bridge = await start({ closeTimeoutMs: 200 });
  process.kill(bridge.pid, 'SIGSTOP');
  assert.equal(await bridge.close(), -9);
});

test('a runner as the path with the program as its argument; standard error passed to a callback', async () => {
  const noted = [];
  const bridge = await Bridge.start('/bin/sh', {
    args: ['-c', 'echo "from the runner" >&2; exec "$0"', bridgePath],
    stderr: (chunk) => noted.push(chunk),
  });
  assert.equal((await bridge.request('status')).platform, 'linux');
  assert.equal(await bridge.close(), 0);
  assert.equal(Buffer.concat(noted).toString(), 'from the runner\n');
});

test('a program that cannot start rejects Bridge.start', async () => {
  await assert.rejects(Bridge.start('/nonexistent/brisolt_native_io'), { code: 'ENOENT' });
});
