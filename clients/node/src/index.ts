export { Bridge } from './bridge.js';
export type { BridgeOptions, RequestOptions } from './bridge.js';
export { EventStream } from './event-stream.js';
export {
  BridgeError,
  J1939PolicyRejected,
  J1939Unavailable,
  SocketCanUnavailable,
  BluetoothPermissionDenied,
  BluetoothUnavailable,
  DeviceNotFound,
  NativeIoTimeout,
  NativeIoError,
  BridgeExited,
  EventOverflow,
  RequestTimeoutError,
  errorFor,
} from './errors.js';
export * from './protocol-types.js';
