#!/usr/bin/env node
// Finds a BLE device, subscribes to one characteristic and prints its notifications.
import { parseArgs } from 'node:util';

import { Bridge, BridgeError, BridgeExited } from 'brisolt-native-io-client';

const usage = 'usage: ble_notify.mjs [--bridge PATH] (--name PREFIX | --address ADDR) --service UUID\n' +
  '                     --characteristic UUID [--count N] [--scan-seconds S]';
/** @type {Record<string, string>} */
const startFailures = { ENOENT: 'No such file or directory', EACCES: 'Permission denied' };
/** @param {string} text */
const fail = (text) => (console.error(`error: ${text}`), 1);

/** A 16- or 32-bit UUID stands for its full form on the Bluetooth base UUID. @param {string} text */
function fullUuid(text) {
  const short = text.length === 4 || text.length === 8;
  return (short ? text.padStart(8, '0') + '-0000-1000-8000-00805f9b34fb' : text).toLowerCase();
}

async function main() {
  let args, count, scanSeconds;
  try {
    const text = { type: /** @type {const} */ ('string') };
    const options = { bridge: text, name: text, address: text, service: text, characteristic: text, count: text };
    args = parseArgs({ options: { ...options, 'scan-seconds': text } }).values;
    if ((args.name === undefined) === (args.address === undefined)) throw new Error('give one of --name and --address');
    if (!args.service || !args.characteristic) throw new Error('--service and --characteristic are required');
    count = Number(args.count ?? 5);
    scanSeconds = Number(args['scan-seconds'] ?? 10);
    if (!(Number.isInteger(count) && count >= 1 && scanSeconds > 0)) throw new Error('--count, --scan-seconds: above 0');
  } catch (error) {
    console.error(`${usage}\nerror: ${error instanceof Error ? error.message : error}`);
    return 2;
  }
  const { name, address, service, characteristic } = args;
  let bridge;
  try {
    bridge = await Bridge.start(args.bridge);
  } catch (error) {
    const code = /** @type {NodeJS.ErrnoException} */ (error).code ?? '';
    return fail(`cannot start the bridge ${args.bridge ?? 'brisolt_native_io'}: ${startFailures[code] ?? code}`);
  }
  try {
    let device;
    // One scan_ble listens for its whole time: rounds of 3 s find a device early.
    for (const deadline = Date.now() + scanSeconds * 1000; !device && Date.now() < deadline; ) {
      const timeoutSeconds = Math.max(1, Math.min(3, (deadline - Date.now()) / 1000));
      const { devices } = await bridge.request('scan_ble', { timeoutSeconds });
      device = devices.find((d) => (address ? d.id.toUpperCase() === address.toUpperCase() : d.name.startsWith(`${name}`)));
    }
    if (!device) return fail(`no device matched within ${scanSeconds} seconds`);
    console.log(`found ${device.id} ${device.name}`);
    const { services } = await bridge.request('connect_ble', { deviceId: device.id });
    console.log('connected');
    const owner = services.find((s) => s.uuid === fullUuid(service));
    if (!owner?.characteristics.some((c) => c.uuid === fullUuid(characteristic))) {
      return fail(`no characteristic ${characteristic} in service ${service}`);
    }
    const notifications = bridge.events('ble'); // before the subscription, so that none is missed
    await bridge.request('start_notify', { characteristicUuid: characteristic });
    let received = 0;
    for await (const event of notifications) {
      if (event.event !== 'data') continue;
      console.log(`notification ${Buffer.from(event.data, 'base64').toString('hex')}`);
      if (++received >= count) break;
    }
    await bridge.request('stop_notify', { characteristicUuid: characteristic });
    await bridge.request('disconnect_ble');
    return 0;
  } catch (error) {
    if (error instanceof BridgeError) return fail(`${error.code}: ${error.message}`);
    if (error instanceof BridgeExited) return fail(error.message);
    throw error;
  } finally {
    await bridge.close();
  }
}

process.exitCode = await main();
