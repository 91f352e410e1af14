#!/usr/bin/env node
// Reads the vehicle identification number over ISO-TP: OBD service 09, PID 02.
import { parseArgs } from 'node:util';

import { Bridge, BridgeError, BridgeExited } from 'brisolt-native-io-client';

const usage = 'usage: read_vin.mjs [--bridge PATH] --interface IF [--request-id HEX] [--response-id HEX]';
const VIN_REQUEST = Buffer.from([0x09, 0x02]);
// The answer: 0x49 (0x09 + 0x40, a positive answer), PID 02, one data item,
// then the 17 characters; the kernel has already put the frames together.
const VIN_ANSWER = Buffer.from([0x49, 0x02, 0x01]);
/** @type {Record<string, string>} */
const startFailures = { ENOENT: 'No such file or directory', EACCES: 'Permission denied' };
/** @param {string} text */
const fail = (text) => (console.error(`error: ${text}`), 1);

/** @param {string} text */
function identifier(text) {
  if (!/^(0x)?[0-9a-f]+$/i.test(text)) throw new Error(`not a hexadecimal identifier: ${text}`);
  return parseInt(text, 16);
}

async function main() {
  let args, txId, rxId;
  try {
    const options = {
      bridge: { type: /** @type {const} */ ('string') },
      interface: { type: /** @type {const} */ ('string') },
      'request-id': { type: /** @type {const} */ ('string'), default: '7E0' },
      'response-id': { type: /** @type {const} */ ('string'), default: '7E8' },
    };
    args = parseArgs({ options }).values;
    if (args.interface === undefined) throw new Error('--interface is required');
    txId = identifier(args['request-id']);
    rxId = identifier(args['response-id']);
  } catch (error) {
    console.error(`${usage}\nerror: ${error instanceof Error ? error.message : error}`);
    return 2;
  }
  let bridge;
  try {
    bridge = await Bridge.start(args.bridge);
  } catch (error) {
    const code = /** @type {NodeJS.ErrnoException} */ (error).code ?? '';
    return fail(`cannot start the bridge ${args.bridge ?? 'brisolt_native_io'}: ${startFailures[code] ?? code}`);
  }
  try {
    // txId is what this end sends on, rxId what the ECU answers on;
    // identifiers above 7FF are 29-bit ones.
    const extended = Math.max(txId, rxId) > 0x7ff;
    await bridge.request('connect_isotp', { interface: args.interface, txId, rxId, extended });
    const result = await bridge.request('request_isotp', { data: VIN_REQUEST.toString('base64') });
    const answer = Buffer.from(result.data, 'base64');
    if (!answer.subarray(0, VIN_ANSWER.length).equals(VIN_ANSWER) || answer.length < VIN_ANSWER.length + 17) {
      return fail(`not a VIN answer: ${[...answer].map((b) => b.toString(16).padStart(2, '0')).join(' ').toUpperCase()}`);
    }
    console.log(`VIN: ${answer.toString('ascii', VIN_ANSWER.length, VIN_ANSWER.length + 17)}`);
    await bridge.request('disconnect_isotp');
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
