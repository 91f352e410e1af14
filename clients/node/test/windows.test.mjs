// The client against the Windows build of the bridge, run under Wine: the
// runner (tests/windows/wine-run) is the path and the .exe its argument, as a
// host on Linux would start a Windows program. Runs when
// BRISOLT_WINDOWS_BRIDGE names brisolt_native_io.exe; skipped otherwise.
//
// The tests keep a Wine prefix of their own (BRISOLT_WINEPREFIX, by default
// wine-prefix-node in the Windows build folder), in which COM5 is mapped to
// a pseudo-terminal that stands in for the serial adapter.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import {
  Bridge,
  BridgeExited,
  DeviceNotFound,
  J1939Unavailable,
  NativeIoError,
  SocketCanUnavailable,
} from 'brisolt-native-io-client';

import { expectRefusals, pattern, PtyPeer } from './support.mjs';

const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const exe = process.env.BRISOLT_WINDOWS_BRIDGE ? resolve(process.env.BRISOLT_WINDOWS_BRIDGE) : undefined;
const wineRun = resolve(packageRoot, process.env.BRISOLT_WINE_RUN ?? '../../tests/windows/wine-run');
// The .exe is <build>/src/brisolt_native_io.exe.
const prefix = exe && resolve(process.env.BRISOLT_WINEPREFIX ?? join(dirname(exe), '..', 'wine-prefix-node'));
const env = { ...process.env, BRISOLT_WINEPREFIX: prefix, WINEPREFIX: prefix };
const skip = exe ? false : 'BRISOLT_WINDOWS_BRIDGE does not name the Windows bridge';

const run = promisify(execFile);
// Wine starts in about half a second once its server runs. A new prefix
// takes ten seconds to make, and several times that beside other busy tests.
const START_MS = 60000;
const PREFIX_MS = 300000;

const start = (options = {}) => Bridge.start(wineRun, { args: [exe], env, ...options });

let adapter;

before(async () => {
  if (skip) return;
  assert.ok(existsSync(exe), `${exe} is missing: build the windows preset first`);
  await run(wineRun, ['--prefix'], { env, timeout: PREFIX_MS });
  // COM5 is the adapter's pseudo-terminal. Wine reads the port mapping when
  // its server starts: the server is stopped after the import, and started
  // again with its output in a file, since it writes there when a mapped
  // line hangs up.
  adapter = await PtyPeer.open();
  mkdirSync(prefix, { recursive: true });
  const reg = join(prefix, 'node-ports.reg');
  writeFileSync(
    reg,
    `Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n"COM5"="${adapter.path}"\r\n`,
  );
  await run(wineRun, ['reg', 'import', reg], { env, timeout: START_MS });
  await run(wineRun, ['--stop'], { env });
  await run('wineserver', ['-w'], { env, timeout: START_MS });
  // It stays ten seconds after the last Windows program, so that a run cut
  // short leaves no server behind.
  await run('/bin/sh', ['-c', 'exec wineserver -p10 >"$WINEPREFIX/wineserver.log" 2>&1'], { env });
});

after(async () => {
  if (skip) return;
  await run(wineRun, ['--stop'], { env });
  adapter?.close();
});

test('status through the client: the platform is windows', { skip, timeout: START_MS }, async () => {
  const bridge = await start();
  const status = await bridge.request('status');
  assert.equal(status.platform, 'windows');
  assert.match(status.platformRelease, /^\d+\.\d+\.\d+$/);
  assert.match(status.runtimeVersion, /^brisolt_native_io /);
  assert.equal(status.serial.available, true);
  assert.equal(status.socketcan.available, false);
  assert.deepEqual(status.j1939.allowedPgns, [60928, 65226, 65227]);
  assert.equal(await bridge.close(), 0);
});

test('each refusal of the Windows bridge rejects with the error class of its code', { skip, timeout: START_MS }, async () => {
  const cases = [
    ['an unknown action', 'no_such_action', {}, NativeIoError, 'NATIVE_IO_ERROR', /not allowlisted/],
    ['a field of the wrong type', 'connect_serial', { port: 'COM5', baudrate: [] }, NativeIoError, 'NATIVE_IO_ERROR', /must be an integer/],
    ['a port that is not there', 'connect_serial', { port: 'COM99' }, DeviceNotFound, 'DEVICE_NOT_FOUND', /COM99/],
    ['a write with no port', 'write_serial', { data: 'QQ==' }, NativeIoError, 'NATIVE_IO_ERROR', /No serial adapter/],
    ['CAN, which Windows has not', 'connect_can', { interface: 'can0' }, SocketCanUnavailable, 'SOCKETCAN_UNAVAILABLE', /only on Linux/],
    ['J1939, which Windows has not', 'connect_j1939', { interface: 'can0', sourceAddress: 249 }, J1939Unavailable, 'J1939_UNAVAILABLE', /J1939/],
    ['BLE without the runtime classes', 'scan_ble', {}, NativeIoError, 'NATIVE_IO_ERROR', /BLE/],
  ];
  const bridge = await start();
  try {
    await expectRefusals(bridge, cases);
    assert.equal((await bridge.request('status')).platform, 'windows');
  } finally {
    await bridge.close();
  }
});

test('a short serial round trip on a COM port, both ways exact', { skip, timeout: START_MS }, async () => {
  const bridge = await start();
  try {
    const events = bridge.events('serial');
    assert.deepEqual(await bridge.request('connect_serial', { port: 'COM5', baudrate: 115200 }), {
      connected: true,
      port: 'COM5',
      baudrate: 115200,
    });
    const sent = pattern(0, 4096, 3);
    assert.deepEqual(await bridge.request('write_serial', { data: sent.toString('base64') }), { written: 4096 });
    assert.ok((await adapter.read(sent.length)).equals(sent));

    const arriving = pattern(0, 4096, 4);
    await adapter.write(arriving);
    const parts = [];
    let size = 0;
    for await (const event of events) {
      const bytes = Buffer.from(event.data, 'base64');
      parts.push(bytes);
      size += bytes.length;
      if (size >= arriving.length) break;
    }
    assert.ok(Buffer.concat(parts).equals(arriving));
    assert.deepEqual(await bridge.request('disconnect_serial'), { disconnected: true });
  } finally {
    await bridge.close();
  }
});

test('close ends the input: exit status 0, the event streams end, later requests fail', { skip, timeout: START_MS }, async () => {
  const bridge = await start();
  const events = bridge.events();
  assert.equal((await bridge.request('status')).platform, 'windows');
  const closing = bridge.close();
  await assert.rejects(bridge.request('status'), BridgeExited);
  assert.equal(await closing, 0);
  assert.deepEqual(await events.next(), { value: undefined, done: true });
});
