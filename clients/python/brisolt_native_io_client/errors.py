"""Exceptions of the client: the bridge's failures by code, its end, and event loss."""

from typing import Dict, Optional, Type


class BridgeError(Exception):
    """A failure line of the bridge: ``code`` is one of the eight failure codes."""

    code = None  # type: Optional[str]

    def __init__(self, message, code=None):
        # type: (str, Optional[str]) -> None
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code

    def __repr__(self):
        return "{}(code={!r}, message={!r})".format(type(self).__name__, self.code, self.message)


class J1939PolicyRejected(BridgeError):
    code = "J1939_POLICY_REJECTED"


class J1939Unavailable(BridgeError):
    code = "J1939_UNAVAILABLE"


class SocketCanUnavailable(BridgeError):
    code = "SOCKETCAN_UNAVAILABLE"


class BluetoothPermissionDenied(BridgeError):
    code = "BLUETOOTH_PERMISSION_DENIED"


class BluetoothUnavailable(BridgeError):
    code = "BLUETOOTH_UNAVAILABLE"


class DeviceNotFound(BridgeError):
    code = "DEVICE_NOT_FOUND"


class NativeIoTimeout(BridgeError):
    code = "NATIVE_IO_TIMEOUT"


class NativeIoError(BridgeError):
    code = "NATIVE_IO_ERROR"


ERROR_CLASSES = {
    cls.code: cls
    for cls in (
        J1939PolicyRejected,
        J1939Unavailable,
        SocketCanUnavailable,
        BluetoothPermissionDenied,
        BluetoothUnavailable,
        DeviceNotFound,
        NativeIoTimeout,
        NativeIoError,
    )
}  # type: Dict[str, Type[BridgeError]]


def error_from_failure(error):
    # type: (object) -> BridgeError
    """The exception for the "error" object of a failure line.

    A code the client does not know (a newer bridge) still raises, as the base
    class with that code, rather than being lost.
    """
    if not isinstance(error, dict):
        return BridgeError("The bridge wrote a failure without an error object: {!r}.".format(error))
    code = error.get("code")
    message = error.get("message")
    if not isinstance(message, str):
        message = repr(message)
    cls = ERROR_CLASSES.get(code) if isinstance(code, str) else None
    if cls is None:
        return BridgeError(message, code if isinstance(code, str) else None)
    return cls(message)


class BridgeExited(Exception):
    """The bridge ended (or its input was closed) while a request was pending or when one was made.

    ``exit_status`` is the exit code, minus the number of the signal that
    ended it, or None while it has not ended.
    """

    def __init__(self, message="The bridge has exited.", exit_status=None):
        # type: (str, Optional[int]) -> None
        super().__init__(message)
        self.message = message
        self.exit_status = exit_status


class EventOverflow(Exception):
    """An event stream held its limit of events and had to drop ``dropped`` more.

    The stream delivers every event it held before raising this, and ends
    with it.
    """

    def __init__(self, dropped, limit):
        # type: (int, int) -> None
        super().__init__("The event stream held {} events and dropped {} more.".format(limit, dropped))
        self.dropped = dropped
        self.limit = limit
