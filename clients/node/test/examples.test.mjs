// The four examples as a host runs them: serial_session against the real
// bridge and a made-up adapter on a pseudo-terminal, the others' failure paths
// on this machine, and their output for CAN and BLE through a stand-in bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { AdapterPeer, bridgePath, standInBridge } from './support.mjs';

const examples = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'examples');
const missing = '/nonexistent/brisolt_native_io';
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

// Starts an example; `done` resolves with its exit status and its output.
function start(stem, args, env = process.env) {
  const child = spawn(process.execPath, [join(examples, `${stem}.mjs`), ...args], { env });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => (out.stdout += chunk));
  child.stderr.on('data', (chunk) => (out.stderr += chunk));
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
  const done = once(child, 'close').then(([status]) => (clearTimeout(timer), { status, ...out }));
  return { child, out, done };
}
const run = (stem, args, env) => start(stem, args, env).done;

function withStandIn(scenario, body) {
  const directory = mkdtempSync(join(tmpdir(), 'brisolt-examples-'));
  return Promise.resolve(body(standInBridge(directory, scenario))).finally(() =>
    rmSync(directory, { recursive: true, force: true }),
  );
}

async function session(commands, options) {
  const peer = await AdapterPeer.open(options);
  try {
    return await run('serial_session', ['--bridge', bridgePath, '--port', peer.path, ...commands]);
  } finally {
    peer.close();
  }
}

test('serial_session prints each command, then its reply lines, whatever the adapter sends', async () => {
  const stdout = '> ATI\nLAB ADAPTER 1.0\n> 0100\n41 00 BE 3F A8 13\n> XYZ\n?\n';
  const cases = [
    ['carriage returns', {}],
    ['the command echoed', { echo: true }],
    ['CR LF, a byte at a time', { lineEnd: '\r\n', byteAtATime: true }],
    ['echoed, a byte at a time', { echo: true, byteAtATime: true }],
  ];
  for (const [what, options] of cases) {
    assert.deepEqual(await session(['ATI', '0100', 'XYZ'], options), { status: 0, stdout, stderr: '' }, what);
  }
});

test('serial_session: no prompt within 5 s is an error after what came before', async () => {
  assert.deepEqual(await session(['ATI', '0100', 'XYZ'], { silent: ['0100'] }), {
    status: 1,
    stdout: '> ATI\nLAB ADAPTER 1.0\n> 0100\n',
    stderr: 'error: no prompt after 0100\n',
  });
});

test("a refusal of the bridge is its code and message, and exit status 1", async () => {
  const cases = [
    [
      'serial_session',
      ['--port', '/dev/brisolt-absent', 'ATI'],
      /^error: DEVICE_NOT_FOUND: Serial port not found: \/dev\/brisolt-absent \(.+\)\.\n$/,
    ],
    ['read_vin', ['--interface', 'can 0'], /^error: SOCKETCAN_UNAVAILABLE: .+\.\n$/],
    ['can_log', ['--interface', 'can 0'], /^error: SOCKETCAN_UNAVAILABLE: .+\.\n$/],
    // This machine's answer: without BlueZ its refusal, with it no device in 1 s.
    ['ble_notify', ['--name', 'LAB', '--service', 'fff0', '--characteristic', 'fff1', '--scan-seconds', '1'], /^error: .+\n$/],
  ];
  // With a vcan0 the monitor would wait for frames.
  if (!existsSync('/sys/class/net/vcan0')) cases.push(['can_log', ['--interface', 'vcan0'], /^error: [A-Z0-9_]+: .+\.\n$/]);
  for (const [stem, args, message] of cases) {
    const done = await run(stem, ['--bridge', bridgePath, ...args]);
    assert.deepEqual([done.status, done.stdout], [1, ''], `${stem} ${args}: ${done.stderr}`);
    assert.match(done.stderr, message, `${stem} ${args}`);
  }
});

test('a bridge that cannot start is named with the reason', async () => {
  const cases = [
    ['read_vin', ['--interface', 'can0']],
    ['can_log', ['--interface', 'can0']],
    ['ble_notify', ['--name', 'LAB', '--service', 'fff0', '--characteristic', 'fff1']],
    ['serial_session', ['--port', '/dev/ttyUSB0', 'ATI']],
  ];
  for (const [stem, args] of cases) {
    assert.deepEqual(
      await run(stem, ['--bridge', missing, ...args]),
      { status: 1, stdout: '', stderr: `error: cannot start the bridge ${missing}: No such file or directory\n` },
      stem,
    );
  }
});

test('wrong arguments give the usage and exit status 2', async () => {
  const cases = [
    ['read_vin', []],
    ['read_vin', ['--interface', 'can0', '--request-id', '7G0']],
    ['can_log', []],
    ['can_log', ['--interface', 'can0', '--count', '0']],
    ['ble_notify', ['--service', 'fff0', '--characteristic', 'fff1']],
    ['ble_notify', ['--name', 'A', '--address', 'AA:BB:CC:DD:EE:FF', '--service', 'fff0', '--characteristic', 'fff1']],
    ['serial_session', ['ATI']],
    ['serial_session', ['--port', '/dev/ttyUSB0', '--bogus']],
    ['serial_session', ['--port', '/dev/ttyUSB0', '--baudrate', 'fast']],
  ];
  for (const [stem, args] of cases) {
    const done = await run(stem, ['--bridge', missing, ...args]);
    assert.deepEqual([done.status, done.stdout], [2, ''], `${stem} ${args}`);
    assert.match(done.stderr, /^usage: /, `${stem} ${args}`);
  }
});

const canFrame = (id, data = [], { extended = false, remote = false, fd = false } = {}) => ({
  event: 'can_frame',
  channel: 'can',
  frame: { id, extended, remote, error: false, fd, bitRateSwitch: fd, errorStateIndicator: false, data: b64(data) },
});

// Frames as the bridge reports them and the line candump prints for each, in this order: after
// the 29-bit frame, candump right-aligns the 11-bit identifiers to eight columns.
const candumpLines = [
  [canFrame(0x123, [0xde, 0xad, 0xbe, 0xef]), '  vcan0  123   [4]  DE AD BE EF'],
  [canFrame(0x12345678, [], { extended: true }), '  vcan0  12345678   [0] '],
  [canFrame(0x7ff, Array(8).fill(0)), '  vcan0       7FF   [8]  00 00 00 00 00 00 00 00'],
  [canFrame(0x001, [0, 0], { remote: true }), '  vcan0       001   [2]  remote request'],
  [canFrame(0x0a5, [...Array(12).keys()], { fd: true }), '  vcan0       0A5  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B'],
  [canFrame(0x1abcdef0, [0xff, 0x10, 0x00], { extended: true, fd: true }), '  vcan0  1ABCDEF0  [03]  FF 10 00'],
];

test('read_vin asks service 09 PID 02 on the identifier pair and prints the VIN', async () => {
  const answer = Buffer.concat([Buffer.from([0x49, 0x02, 0x01]), Buffer.from('1HGCM82633A004352')]);
  const vinAnswer = { request_isotp: { data: b64(answer), bytes: answer.length } };
  const vin = { status: 0, stdout: 'VIN: 1HGCM82633A004352\n', stderr: '' };
  const cases = [
    ['11-bit, by default', [], vinAnswer, 0x7e0, 0x7e8, false, vin],
    ['29-bit', ['--request-id', '18DA10F1', '--response-id', '18daf110'], vinAnswer, 0x18da10f1, 0x18daf110, true, vin],
    ['a negative answer', [], { request_isotp: { data: b64([0x7f, 0x09, 0x12]), bytes: 3 } }, 0x7e0, 0x7e8, false,
      { status: 1, stdout: '', stderr: 'error: not a VIN answer: 7F 09 12\n' }],
  ];
  for (const [what, args, results, txId, rxId, extended, expected] of cases) {
    await withStandIn({ results }, async ({ path, env, requests }) => {
      assert.deepEqual(await run('read_vin', ['--bridge', path, '--interface', 'can0', ...args], env), expected, what);
      assert.deepEqual(requests(), [
        ['connect_isotp', { interface: 'can0', txId, rxId, extended }],
        ['request_isotp', { data: 'CQI=' }],
        ...(expected.status === 0 ? [['disconnect_isotp', {}]] : []),
      ], what);
    });
  }
});

test('read_vin gives a failure of the request as its code and message', async () => {
  const message = 'Linux ISO-TP diagnostic response timed out.';
  await withStandIn({ failures: { request_isotp: { code: 'NATIVE_IO_ERROR', message } } }, async ({ path, env }) => {
    assert.deepEqual(await run('read_vin', ['--bridge', path, '--interface', 'can0'], env), {
      status: 1, stdout: '', stderr: `error: NATIVE_IO_ERROR: ${message}\n`,
    });
  });
});

test('can_log prints candump lines, then closes the monitor', async () => {
  const events = [...candumpLines, ...candumpLines].map(([event]) => event);
  await withStandIn({ events: { connect_can: events } }, async ({ path, env, requests }) => {
    const count = String(candumpLines.length);
    assert.deepEqual(await run('can_log', ['--bridge', path, '--interface', 'vcan0', '--count', count], env), {
      status: 0, stdout: candumpLines.map(([, line]) => `${line}\n`).join(''), stderr: '',
    });
    assert.deepEqual(requests(), [['connect_can', { interface: 'vcan0', fd: true }], ['disconnect_can', {}]]);
  });
});

test('can_log without a count runs until a signal, then closes the monitor', async () => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const first = candumpLines.slice(0, 2);
    await withStandIn({ events: { connect_can: first.map(([event]) => event) } }, async ({ path, env, requests }) => {
      const example = start('can_log', ['--bridge', path, '--interface', 'vcan0'], env);
      while (example.out.stdout.split('\n').length <= first.length) await once(example.child.stdout, 'data');
      example.child.kill(signal);
      const stdout = first.map(([, line]) => `${line}\n`).join('');
      assert.deepEqual(await example.done, { status: 0, stdout, stderr: '' }, signal);
      assert.deepEqual(requests().map(([action]) => action), ['connect_can', 'disconnect_can'], signal);
    });
  }
});

test('ble_notify finds the device, connects and prints count notifications', async () => {
  const device = (id, name) => ({ id, name, rssi: -50, serviceUuids: [], manufacturerDataKeys: [] });
  const uuid = (short) => `0000${short}-0000-1000-8000-00805f9b34fb`;
  const characteristic = { uuid: uuid('fff1'), handle: 11, properties: ['notify'], maximumWriteSize: null };
  const services = [{ uuid: uuid('fff0'), handle: 10, characteristics: [characteristic] }];
  const values = [Buffer.from('AB'), Buffer.from([0x00, 0xff]), Buffer.from([0x10]), Buffer.from('never printed')];
  const scenario = {
    results: {
      scan_ble: { devices: [device('AA:BB:CC:DD:EE:01', 'OTHER'), device('AA:BB:CC:DD:EE:02', 'LAB OBD')] },
      connect_ble: { connected: true, services },
    },
    events: { start_notify: values.map((value) => ({ event: 'data', channel: 'ble', data: b64(value) })) },
  };
  const found = 'found AA:BB:CC:DD:EE:02 LAB OBD\nconnected\n';
  const notified = { status: 0, stdout: `${found}notification 4142\nnotification 00ff\nnotification 10\n`, stderr: '' };
  const cases = [
    ['by name, short UUIDs', ['--name', 'LAB', '--service', 'fff0', '--characteristic', 'fff1'], notified],
    [
      'by address, full UUIDs',
      ['--address', 'aa:bb:cc:dd:ee:02', '--service', uuid('FFF0').toUpperCase(), '--characteristic', uuid('FFF1').toUpperCase()],
      notified,
    ],
    ['a characteristic the service lacks', ['--name', 'LAB', '--service', 'fff0', '--characteristic', 'fff2'],
      { status: 1, stdout: found, stderr: 'error: no characteristic fff2 in service fff0\n' }],
  ];
  for (const [what, args, expected] of cases) {
    await withStandIn(scenario, async ({ path, env, requests }) => {
      assert.deepEqual(await run('ble_notify', ['--bridge', path, '--count', '3', ...args], env), expected, what);
      const characteristicUuid = args.at(-1);
      assert.deepEqual(requests(), [
        ['scan_ble', { timeoutSeconds: 3 }],
        ['connect_ble', { deviceId: 'AA:BB:CC:DD:EE:02' }],
        ...(expected.status === 0
          ? [['start_notify', { characteristicUuid }], ['stop_notify', { characteristicUuid }], ['disconnect_ble', {}]]
          : []),
      ], what);
    });
  }
});
