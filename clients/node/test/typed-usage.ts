// Compiled, never run, by `npm run check-types`: requests and results are
// typed by action, a misspelt action or field does not compile, and events
// narrow by their kind.
import {
  Bridge,
  DeviceNotFound,
  type ConnectSerialResult,
  type ErrorCode,
} from 'brisolt-native-io-client';

export async function typedUsage(): Promise<number> {
  const bridge = await Bridge.start('brisolt_native_io', { args: [], eventLimit: 5, closeTimeoutMs: 100 });
  const connected: ConnectSerialResult = await bridge.request('connect_serial', { port: '/dev/ttyUSB0', baudrate: 38400 });
  const rate: 9600 | 19200 | 38400 | 57600 | 115200 | 230400 | 460800 | 921600 = connected.baudrate;
  const platform: string = (await bridge.request('status')).platform;
  const written: number = (await bridge.request('write_serial', { data: 'QQ==' }, { timeoutMs: 100 })).written;
  // @ts-expect-error: connect_serial has no field "prot"
  await bridge.request('connect_serial', { prot: '/dev/ttyUSB0' });
  // @ts-expect-error: there is no action "connect_serail"
  await bridge.request('connect_serail');
  bridge.on('event', (event) => {
    if (event.event === 'can_frame') {
      const id: number = event.frame.id;
      void id;
    } else {
      const data: string = event.data;
      void data;
    }
  });
  for await (const event of bridge.events('serial')) void event.channel;
  try {
    await bridge.request('connect_serial', { port: '/dev/ttyUSB9' });
  } catch (error) {
    if (error instanceof DeviceNotFound) {
      const code: ErrorCode = error.code;
      void code;
    }
  }
  void rate;
  void platform;
  void written;
  return bridge.close();
}
