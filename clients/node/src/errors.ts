import type { ErrorCode } from './protocol-types.js';

/** A failure line of the bridge: its code and its message. */
export class BridgeError extends Error {
  readonly code: ErrorCode;

  constructor(code: ErrorCode, message: string) {
    super(message);
    this.code = code;
    this.name = new.target.name;
  }
}

/** A J1939 request refused by the bridge's own address or parameter-group rules. */
export class J1939PolicyRejected extends BridgeError {}
/** Any other J1939 failure: no J1939 support, no session, an incomplete send. */
export class J1939Unavailable extends BridgeError {}
/** No CAN support, or a refused interface name. */
export class SocketCanUnavailable extends BridgeError {}
/** Refused access on any channel: a serial port in use or not allowed, the BLE layer's refusal. */
export class BluetoothPermissionDenied extends BridgeError {}
/** No adapter, an adapter or radio switched off, the BLE service unreachable. */
export class BluetoothUnavailable extends BridgeError {}
/** A device, port or characteristic that cannot be found. */
export class DeviceNotFound extends BridgeError {}
/** An expired wait inside the bridge: a BLE connect or call, a serial write. */
export class NativeIoTimeout extends BridgeError {}
/** Everything else: malformed requests, refusals of the bridge's own rules, other system failures. */
export class NativeIoError extends BridgeError {}

const classes: Record<ErrorCode, new (code: ErrorCode, message: string) => BridgeError> = {
  J1939_POLICY_REJECTED: J1939PolicyRejected,
  J1939_UNAVAILABLE: J1939Unavailable,
  SOCKETCAN_UNAVAILABLE: SocketCanUnavailable,
  BLUETOOTH_PERMISSION_DENIED: BluetoothPermissionDenied,
  BLUETOOTH_UNAVAILABLE: BluetoothUnavailable,
  DEVICE_NOT_FOUND: DeviceNotFound,
  NATIVE_IO_TIMEOUT: NativeIoTimeout,
  NATIVE_IO_ERROR: NativeIoError,
};

/**
 * The error for a failure line's "error" object, of the class named for its
 * code. A code this client does not know still gives a BridgeError, so that
 * a newer bridge's failure is never lost.
 */
export function errorFor(code: string, message: string): BridgeError {
  const known = Object.prototype.hasOwnProperty.call(classes, code)
    ? classes[code as ErrorCode]
    : undefined;
  return known ? new known(code as ErrorCode, message) : new BridgeError(code as ErrorCode, message);
}

/**
 * The bridge ended (or its input was closed) while a request was pending or
 * when one was made. `exitStatus` is the exit code, minus the signal's number
 * when a signal ended it, or null while it has not ended.
 */
export class BridgeExited extends Error {
  readonly exitStatus: number | null;

  constructor(message: string, exitStatus: number | null) {
    super(message);
    this.name = 'BridgeExited';
    this.exitStatus = exitStatus;
  }
}

/**
 * A request's own time-out ran out before its answer came. The bridge stays
 * usable; the answer, when it comes, is dropped. Its name is "TimeoutError",
 * as for the platform's own time-outs.
 */
export class RequestTimeoutError extends Error {
  readonly action: string;
  readonly timeoutMs: number;

  constructor(action: string, timeoutMs: number) {
    super(`No answer to ${action} within ${timeoutMs} ms.`);
    this.name = 'TimeoutError';
    this.action = action;
    this.timeoutMs = timeoutMs;
  }
}

/**
 * An event stream held as many events as it may and lost the next ones: it
 * ends with this error after the events it held. `dropped` counts the events
 * it lost.
 */
export class EventOverflow extends Error {
  readonly dropped: number;
  /** The most events the stream could hold (the bridge's eventLimit). */
  readonly limit: number;

  constructor(dropped: number, limit: number) {
    super(`The event stream held ${limit} events and dropped ${dropped} more.`);
    this.name = 'EventOverflow';
    this.dropped = dropped;
    this.limit = limit;
  }
}
