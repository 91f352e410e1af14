"""An asyncio client for the brisolt_native_io bridge, standard library only.

    async with Bridge() as bridge:
        status = await bridge.request("status")
"""

from .bridge import Bridge, EventStream
from .errors import (
    ERROR_CLASSES,
    BluetoothPermissionDenied,
    BluetoothUnavailable,
    BridgeError,
    BridgeExited,
    DeviceNotFound,
    EventOverflow,
    J1939PolicyRejected,
    J1939Unavailable,
    NativeIoError,
    NativeIoTimeout,
    SocketCanUnavailable,
)

__version__ = "0.1.0"

__all__ = [
    "Bridge",
    "EventStream",
    "BridgeError",
    "J1939PolicyRejected",
    "J1939Unavailable",
    "SocketCanUnavailable",
    "BluetoothPermissionDenied",
    "BluetoothUnavailable",
    "DeviceNotFound",
    "NativeIoTimeout",
    "NativeIoError",
    "ERROR_CLASSES",
    "BridgeExited",
    "EventOverflow",
]
