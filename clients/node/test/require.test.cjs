// The package's CommonJS entry.
const assert = require('node:assert/strict');
const { resolve } = require('node:path');
const { test } = require('node:test');

const client = require('brisolt-native-io-client');

test('the CommonJS entry gives the same client', async () => {
  const bridge = await client.Bridge.start(
    resolve(__dirname, '..', process.env.BRISOLT_BRIDGE || '../../build/default/src/brisolt_native_io'),
  );
  const error = await bridge.request('no_such_action').catch((e) => e);
  assert.ok(error instanceof client.NativeIoError);
  assert.ok(error instanceof client.BridgeError);
  assert.equal(await bridge.close(), 0);
});
