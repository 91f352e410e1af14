// A short run of one channel through the client, as a host drives it.
//
// The lab's ClientLab suite (tests/lab/suites/client_lab_test.cpp) starts this with
// the peers of the channel running and checks the lines: one per step,
// "<step> -> <result>", or "<step> -> <error class> <code> <message>" for a
// failure. clients/python/tests/lab/channels.py prints the same lines, from
// the same arguments.
import { parseArgs } from 'node:util';

import { Bridge, BridgeError, NativeIoTimeout } from 'brisolt-native-io-client';

const EVENT_WAIT_MS = 20000; // for each awaited event

const say = (step, text) => process.stdout.write(`${step} -> ${text}\n`);
const flag = (value) => (value ? 'true' : 'false');
const toBase64 = (hex) => Buffer.from(hex, 'hex').toString('base64');
const hexOf = (base64) => Buffer.from(base64, 'base64').toString('hex');
const hex = (n) => '0x' + n.toString(16);

// The step's line; its result, or null after a failure of the bridge.
async function step(name, request, show) {
  try {
    const result = await request;
    say(name, show(result));
    return result;
  } catch (error) {
    if (!(error instanceof BridgeError)) throw error;
    say(name, `${error.name} ${error.code} ${error.message}`);
    return null;
  }
}

// The next event of a stream, bounded.
async function next(stream) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('no event came')), EVENT_WAIT_MS);
  });
  try {
    const { value, done } = await Promise.race([stream.next(), late]);
    if (done) throw new Error('the event stream ended');
    return value;
  } finally {
    clearTimeout(timer);
  }
}

const disconnected = (r) => `disconnected=${flag(r.disconnected)}`;

async function can(bridge, args) {
  const frames = bridge.events('can');
  if (await step('connect_can', bridge.request('connect_can', { interface: args.interface }),
    (r) => `interface=${r.interface} fd=${flag(r.fd)} mode=${r.mode}`)) {
    for (let i = 0; i < Number(args.frames); i++) {
      const { frame } = await next(frames);
      say('can_frame', `id=${hex(frame.id)} extended=${flag(frame.extended)} remote=${flag(frame.remote)} ` +
        `fd=${flag(frame.fd)} data=${hexOf(frame.data)}`);
    }
  }
  frames.return();
  await step('disconnect_can', bridge.request('disconnect_can'), disconnected);
}

async function isotp(bridge, args) {
  const txId = parseInt(args['tx-id'], 16);
  const rxId = parseInt(args['rx-id'], 16);
  if (await step('connect_isotp', bridge.request('connect_isotp', {
    interface: args.interface, txId, rxId, extended: Math.max(txId, rxId) > 0x7ff,
  }), (r) => `rxId=${hex(r.rxId)} txId=${hex(r.txId)} extended=${flag(r.extended)} mode=${r.mode}`)) {
    for (const request of args.request ?? []) {
      await step(`request_isotp ${request}`, bridge.request('request_isotp', { data: toBase64(request) }),
        (r) => hexOf(r.data));
    }
  }
  await step('disconnect_isotp', bridge.request('disconnect_isotp'), disconnected);
}

const responses = (r) => [`responses=${r.responseCount}`, ...r.responses.map(
  (a) => `from=${a.sourceAddress} name=${a.name} pgn=${a.pgn} data=${hexOf(a.data)}`)].join(' ');

async function j1939(bridge, args) {
  if (await step('connect_j1939', bridge.request('connect_j1939', {
    interface: args.interface, sourceAddress: Number(args['source-address']),
  }), (r) => `sourceAddress=${r.sourceAddress} mode=${r.mode} allowedPgns=${r.allowedPgns.join(',')}`)) {
    for (const pgn of args.request ?? []) {
      await step(`request_j1939 ${pgn}`, bridge.request('request_j1939', {
        requestedPgn: Number(pgn), targetAddress: Number(args['target-address']),
        timeoutSeconds: 3, maximumResponses: 1,
      }), responses);
    }
  }
  await step('disconnect_j1939', bridge.request('disconnect_j1939'), disconnected);
}

// Short scans until one lists the device: an emulated controller reports an
// advertiser once per scan.
async function heard(bridge, address) {
  for (let i = 0; i < 20; i++) {
    const { devices } = await bridge.request('scan_ble', { timeoutSeconds: 2 });
    const device = devices.find((d) => d.id === address);
    if (device) return device;
  }
  return null;
}

// The lab's emulated controllers now and then never complete a link: a
// time-out is asked again, at most twice, once the device is heard anew.
async function connect(bridge, address) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await bridge.request('connect_ble', { deviceId: address, timeoutSeconds: 20 });
    } catch (error) {
      if (!(error instanceof NativeIoTimeout) || attempt === 2) throw error;
      process.stderr.write(`connect_ble: ${error.message}; asked again\n`);
      await heard(bridge, address);
    }
  }
}

async function ble(bridge, args) {
  // Its advertised services only until BlueZ has learned them all over a link.
  const device = await step('scan_ble', heard(bridge, args.address),
    (d) => (d ? `found ${d.id} ${d.name}` : 'not found'));
  if (!device) return;
  const services = (r) => {
    const service = r.services.find((s) => s.uuid === args.service);
    if (!service) return `connected=${flag(r.connected)} service ${args.service} missing`;
    return `connected=${flag(r.connected)} service=${service.uuid} ` +
      `characteristics=${service.characteristics.map((c) => c.uuid).join(',')}`;
  };
  if (!await step('connect_ble', connect(bridge, args.address), services)) return;
  await step(`write_ble ${args.value}`, bridge.request('write_ble', {
    characteristicUuid: args.write, data: toBase64(args.value), response: true,
  }), (r) => `written=${r.written}`);
  const values = bridge.events('ble');
  if (await step('start_notify', bridge.request('start_notify', { characteristicUuid: args.notify }),
    (r) => `notifying=${flag(r.notifying)} characteristicUuid=${r.characteristicUuid}`)) {
    for (let i = 0; i < Number(args.count); i++) say('notification', hexOf((await next(values)).data));
  }
  values.return();
  await step('stop_notify', bridge.request('stop_notify', { characteristicUuid: args.notify }),
    (r) => `notifying=${flag(r.notifying)}`);
  await step('disconnect_ble', bridge.request('disconnect_ble'), disconnected);
}

const text = /** @type {const} */ ({ type: 'string' });
const { values: args, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    bridge: text, interface: text, frames: text, 'tx-id': text, 'rx-id': text,
    request: { type: 'string', multiple: true }, 'source-address': text, 'target-address': text,
    address: text, service: text, write: text, value: text, notify: text, count: text,
  },
});
const channels = { can, isotp, j1939, ble };
const run = channels[positionals[0]];
if (!args.bridge || !run) {
  process.stderr.write(`usage: channels.mjs --bridge PATH ${Object.keys(channels).join('|')} [options]\n`);
  process.exit(2);
}

const bridge = await Bridge.start(String(args.bridge));
try {
  await run(bridge, args);
} finally {
  say('close', `exit=${await bridge.close()}`);
}
