#!/usr/bin/env node
// Sends commands to a serial adapter that answers with a '>' prompt, and prints each reply.
import { parseArgs } from 'node:util';

import { Bridge, BridgeError, BridgeExited } from 'brisolt-native-io-client';

const usage = 'usage: serial_session.mjs [--bridge PATH] --port PORT [--baudrate N] [COMMAND ...]';
const PROMPT_MS = 5000;
/** @type {Record<string, string>} */
const startFailures = { ENOENT: 'No such file or directory', EACCES: 'Permission denied' };
/** @param {string} text */
const fail = (text) => (console.error(`error: ${text}`), 1);

/**
 * The bytes up to the adapter's prompt, in any number of data events; null without it within PROMPT_MS.
 * @param {import('brisolt-native-io-client').EventStream} serial
 */
async function replyUntilPrompt(serial) {
  /** @type {NodeJS.Timeout | undefined} */
  let timer;
  const expired = new Promise((resolve) => (timer = setTimeout(resolve, PROMPT_MS, null)));
  const reply = (async () => {
    let received = Buffer.alloc(0);
    // next() rather than for-await, whose end would close the stream for the next command.
    for (let next = await serial.next(); !next.done; next = await serial.next()) {
      if (next.value.event !== 'data') continue;
      received = Buffer.concat([received, Buffer.from(next.value.data, 'base64')]);
      const end = received.indexOf('>');
      if (end !== -1) return received.subarray(0, end);
    }
    return null; // the bridge has ended
  })();
  return /** @type {Promise<Buffer | null>} */ (Promise.race([reply, expired])).finally(() => clearTimeout(timer));
}

async function main() {
  let args, commands, baudrate;
  try {
    const text = { type: /** @type {const} */ ('string') };
    const options = { bridge: text, port: text, baudrate: text };
    ({ values: args, positionals: commands } = parseArgs({ options, allowPositionals: true }));
    if (args.port === undefined) throw new Error('--port is required');
    baudrate = Number(args.baudrate ?? 38400);
    if (!Number.isInteger(baudrate)) throw new Error('--baudrate must be a whole number');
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
    const serial = bridge.events('serial'); // before the port opens, so that no byte is missed
    await bridge.request('connect_serial', { port: args.port, baudrate });
    for (const command of commands) {
      console.log(`> ${command}`);
      await bridge.request('write_serial', { data: Buffer.from(`${command}\r`, 'latin1').toString('base64') });
      const reply = await replyUntilPrompt(serial);
      if (reply === null) return fail(`no prompt after ${command}`);
      const lines = reply.toString('latin1').split(/[\r\n]/).map((line) => line.trim()).filter((line) => line);
      if (lines[0] === command) lines.shift(); // the adapter echoes what it was sent
      for (const line of lines) console.log(line);
    }
    await bridge.request('disconnect_serial');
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
