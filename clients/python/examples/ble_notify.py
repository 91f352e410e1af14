#!/usr/bin/env python3
"""Finds a BLE device, subscribes to one characteristic and prints its notifications."""

import argparse
import asyncio
import base64
import importlib.util
import os
import sys

if importlib.util.find_spec("brisolt_native_io_client") is None:  # not installed: this checkout's copy
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from brisolt_native_io_client import Bridge, BridgeError, BridgeExited


def full_uuid(text):  # a 16- or 32-bit UUID stands for its full form on the Bluetooth base UUID
    text = text.lower()
    return text.rjust(8, "0") + "-0000-1000-8000-00805f9b34fb" if len(text) in (4, 8) else text


async def find_device(bridge, args):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + args.scan_seconds
    while loop.time() < deadline:
        # One scan_ble listens for its whole time: rounds of 3 s find a device early.
        seconds = max(1.0, min(3.0, deadline - loop.time()))
        for device in (await bridge.request("scan_ble", timeoutSeconds=seconds))["devices"]:
            if (device["id"].upper() == args.address.upper() if args.address
                    else device["name"].startswith(args.name)):
                return device
    sys.exit("error: no device matched within {:g} seconds".format(args.scan_seconds))


async def ble_notify(args):
    async with Bridge(args.bridge) as bridge:
        device = await find_device(bridge, args)
        print("found {} {}".format(device["id"], device["name"]), flush=True)
        services = (await bridge.request("connect_ble", deviceId=device["id"]))["services"]
        print("connected", flush=True)
        pairs = {(s["uuid"], c["uuid"]) for s in services for c in s["characteristics"]}
        if (full_uuid(args.service), full_uuid(args.characteristic)) not in pairs:
            sys.exit("error: no characteristic {} in service {}".format(args.characteristic, args.service))
        notifications = bridge.events("ble")  # before the subscription, so that none is missed
        await bridge.request("start_notify", characteristicUuid=args.characteristic)
        received = 0
        async for event in notifications:
            print("notification " + base64.b64decode(event["data"]).hex(), flush=True)
            received += 1
            if received >= args.count:
                break
        await bridge.request("stop_notify", characteristicUuid=args.characteristic)
        await bridge.request("disconnect_ble")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bridge", help="the bridge program (default: brisolt_native_io on PATH)")
    device = parser.add_mutually_exclusive_group(required=True)
    device.add_argument("--name", help="the start of the device's name")
    device.add_argument("--address", help="the device's address, AA:BB:CC:DD:EE:FF")
    parser.add_argument("--service", required=True, help="the service's UUID")
    parser.add_argument("--characteristic", required=True, help="the characteristic's UUID")
    parser.add_argument("--count", type=int, default=5, help="how many notifications (default 5)")
    parser.add_argument("--scan-seconds", type=float, default=10.0, help="how long to look (default 10)")
    args = parser.parse_args()
    try:
        asyncio.run(ble_notify(args))
    except BridgeError as error:  # a failure line of the bridge: its code and its text
        sys.exit("error: {}: {}".format(error.code, error.message))
    except BridgeExited as error:
        sys.exit("error: {}".format(error.message))
    except (FileNotFoundError, PermissionError) as error:  # the program could not be started
        sys.exit("error: cannot start the bridge {}: {}".format(
            args.bridge or "brisolt_native_io", error.strerror or error))


if __name__ == "__main__":
    main()
