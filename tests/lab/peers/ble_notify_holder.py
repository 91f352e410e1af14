#!/usr/bin/python3
"""Holds StartNotify on one characteristic of a connected device, so that
BlueZ refuses AcquireNotify on it to anyone else (NotPermitted, "Notify
acquired" or InProgress): a bridge then falls back to StartNotify, the path
where every value comes as a D-Bus signal.

  ble_notify_holder.py <device address> <characteristic UUID> [adapter]

The device must be connected and its services resolved (BlueZ's objects for
them exist). Finds the characteristic under the device's object path (on
`adapter`, "hci1" say, or any adapter), calls StartNotify, prints one line

  holding <object path>

and holds it until its standard input closes (or a line "quit" comes); then
calls StopNotify and exits 0. On a failure it prints "failed <text>" and
exits 1. It adds no match rule, so the bus sends it none of the values.

Two more commands, one a line, for a client that needs the refusal only
while it subscribes: BlueZ sends the D-Bus signal of each value once for
every client that has StartNotify, so a hold kept beside a subscription
doubles what the bus carries.

  release   calls StopNotify; prints "released" (or "failed <text>")
  hold      calls StartNotify again; prints "holding <object path>" (or
            "failed <text>")

A bridge that fell back to StartNotify keeps that path after a release
until it stops notifying itself.
"""

import asyncio
import sys

from dbus_fast import BusType, Message, MessageType
from dbus_fast.aio import MessageBus

BLUEZ = "org.bluez"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
CALL_LIMIT_S = 20.0


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


async def call(bus, path, interface, member):
    reply = await asyncio.wait_for(
        bus.call(Message(destination=BLUEZ, path=path, interface=interface, member=member)), CALL_LIMIT_S)
    if reply.message_type == MessageType.ERROR:
        raise RuntimeError(f"{member}: {reply.error_name}: {' '.join(str(b) for b in reply.body)}")
    return reply.body


async def find_characteristic(bus, address, uuid, adapter):
    (objects,) = await call(bus, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
    device = "/dev_" + address.upper().replace(":", "_")
    prefix = f"/org/bluez/{adapter}{device}/" if adapter else None
    for path in sorted(objects):
        interfaces = objects[path]
        if CHARACTERISTIC not in interfaces:
            continue
        if prefix is not None and not path.startswith(prefix):
            continue
        if prefix is None and device + "/" not in path:
            continue
        if interfaces[CHARACTERISTIC]["UUID"].value.lower() == uuid.lower():
            return path
    raise RuntimeError(f"no characteristic {uuid} of {address} in BlueZ's objects")


async def main(address, uuid, adapter):
    bus = await MessageBus(bus_type=BusType.SYSTEM).connect()
    try:
        path = await find_characteristic(bus, address, uuid, adapter)
        await call(bus, path, CHARACTERISTIC, "StartNotify")
    except Exception as error:  # noqa: BLE001 - reported as it is
        say(f"failed {error}")
        bus.disconnect()
        return 1
    say(f"holding {path}")
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()
    loop.add_reader(sys.stdin.fileno(), lambda: lines.put_nowait(sys.stdin.readline()))
    holding = True
    while True:
        line = await lines.get()
        command = line.strip()
        if not line or command == "quit":
            break
        if command not in ("hold", "release"):
            continue
        try:
            await call(bus, path, CHARACTERISTIC, "StartNotify" if command == "hold" else "StopNotify")
        except Exception as error:  # noqa: BLE001 - reported as it is
            say(f"failed {error}")
            continue
        holding = command == "hold"
        say(f"holding {path}" if holding else "released")
    loop.remove_reader(sys.stdin.fileno())
    if holding:
        try:
            await call(bus, path, CHARACTERISTIC, "StopNotify")
        except Exception:  # noqa: BLE001 - the link may be gone already, and the hold with it
            pass
    bus.disconnect()
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None)))
