#!/usr/bin/env node
// Prints the frames of a CAN interface, one line each, as candump prints them.
import { parseArgs } from 'node:util';

import { Bridge, BridgeError, BridgeExited, EventOverflow } from 'brisolt-native-io-client';

const usage = 'usage: can_log.mjs [--bridge PATH] --interface IF [--count N]';
/** @type {Record<string, string>} */
const startFailures = { ENOENT: 'No such file or directory', EACCES: 'Permission denied' };
/** @param {string} text */
const fail = (text) => (console.error(`error: ${text}`), 1);
/** @param {number} n @param {number} digits */
const hex = (n, digits) => n.toString(16).toUpperCase().padStart(digits, '0');

/** @param {string} name @param {import('brisolt-native-io-client').CanFrame} frame @param {boolean} wide */
function candumpLine(name, frame, wide) {
  const data = Buffer.from(frame.data, 'base64');
  // Once a 29-bit frame was seen, candump right-aligns 11-bit identifiers to its width.
  let ident = frame.extended ? hex(frame.id, 8) : hex(frame.id, 3).padStart(wide ? 8 : 3);
  // Never seen: the monitor keeps the kernel's error mask, which takes none.
  if (frame.error) ident = hex(0x20000000 | frame.id, 8);
  // [n] for classic CAN, [nn] for CAN FD (candump does not show its flags).
  const size = frame.fd ? `  [${String(data.length).padStart(2, '0')}]` : `   [${data.length}]`;
  // A remote request's "data" holds its length's worth of bytes, which candump does not print.
  const body = frame.remote ? ' remote request' : [...data].map((byte) => ` ${hex(byte, 2)}`).join('');
  return `  ${name}  ${ident}${size} ${body}`;
}

async function main() {
  let args, count;
  try {
    const text = { type: /** @type {const} */ ('string') };
    args = parseArgs({ options: { bridge: text, interface: text, count: text } }).values;
    if (args.interface === undefined) throw new Error('--interface is required');
    count = args.count === undefined ? Infinity : Number(args.count);
    if (count !== Infinity && !(Number.isInteger(count) && count >= 1)) throw new Error('--count must be at least 1');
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
  const frames = bridge.events('can');
  // SIGINT or SIGTERM ends the stream; the monitor is then closed as after --count.
  let signalled = false;
  const stop = () => ((signalled = true), frames.return());
  process.once('SIGINT', stop).once('SIGTERM', stop);
  try {
    await bridge.request('connect_can', { interface: args.interface, fd: true }); // FD too, as candump
    let seen = 0;
    let wide = false;
    for await (const event of frames) {
      if (event.event !== 'can_frame') continue;
      wide ||= event.frame.extended;
      console.log(candumpLine(args.interface, event.frame, wide));
      if (++seen >= count) break;
    }
    await bridge.request('disconnect_can').catch((error) => {
      // A Ctrl-C reaches the bridge too, which then ends by itself.
      if (!(signalled && error instanceof BridgeExited)) throw error;
    });
    return 0;
  } catch (error) {
    if (error instanceof BridgeError) return fail(`${error.code}: ${error.message}`);
    if (error instanceof BridgeExited || error instanceof EventOverflow) return fail(error.message);
    throw error;
  } finally {
    process.off('SIGINT', stop).off('SIGTERM', stop);
    await bridge.close();
  }
}

process.exitCode = await main();
