#!/usr/bin/env python3
"""Prints the frames of a CAN interface, one line each, as candump prints them."""

import argparse
import asyncio
import base64
import importlib.util
import os
import signal
import sys

if importlib.util.find_spec("brisolt_native_io_client") is None:  # not installed: this checkout's copy
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from brisolt_native_io_client import Bridge, BridgeError, BridgeExited, EventOverflow


def candump_line(interface, frame, wide):
    data = base64.b64decode(frame["data"])
    if frame["error"]:  # never seen: the monitor keeps the kernel's error mask, which takes none
        ident = "{:08X}".format(0x20000000 | frame["id"])
    elif frame["extended"]:
        ident = "{:08X}".format(frame["id"])
    else:  # once a 29-bit frame was seen, candump right-aligns 11-bit identifiers to its width
        ident = "{:03X}".format(frame["id"]).rjust(8 if wide else 3)
    # [n] for classic CAN, [nn] for CAN FD (candump does not show its flags).
    size = "  [{:02d}]".format(len(data)) if frame["fd"] else "   [{}]".format(len(data))
    # A remote request's "data" holds its length's worth of bytes, which candump does not print.
    body = " remote request" if frame["remote"] else "".join(" {:02X}".format(b) for b in data)
    return "  {}  {}{} {}".format(interface, ident, size, body)


async def can_log(args):
    async with Bridge(args.bridge) as bridge:
        frames = bridge.events("can")
        # SIGINT or SIGTERM ends the stream; the monitor is then closed as after --count.
        signalled = asyncio.Event()
        for number in (signal.SIGINT, signal.SIGTERM):
            asyncio.get_running_loop().add_signal_handler(
                number, lambda: (signalled.set(), frames.close()))
        await bridge.request("connect_can", interface=args.interface, fd=True)  # FD too, as candump
        seen, wide = 0, False
        async for event in frames:
            wide = wide or event["frame"]["extended"]
            print(candump_line(args.interface, event["frame"], wide), flush=True)
            seen += 1
            if seen == args.count:
                break
        try:
            await bridge.request("disconnect_can")
        except BridgeExited:
            if not signalled.is_set():  # a Ctrl-C reaches the bridge too, which ends by itself
                raise


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bridge", help="the bridge program (default: brisolt_native_io on PATH)")
    parser.add_argument("--interface", required=True, help="the CAN interface, e.g. can0")
    parser.add_argument("--count", type=int, help="stop after this many frames (default: until SIGINT)")
    args = parser.parse_args()
    if args.count is not None and args.count < 1:
        parser.error("--count must be at least 1")
    try:
        asyncio.run(can_log(args))
    except BridgeError as error:  # a failure line of the bridge: its code and its text
        sys.exit("error: {}: {}".format(error.code, error.message))
    except (BridgeExited, EventOverflow) as error:
        sys.exit("error: {}".format(error))
    except (FileNotFoundError, PermissionError) as error:  # the program could not be started
        sys.exit("error: cannot start the bridge {}: {}".format(
            args.bridge or "brisolt_native_io", error.strerror or error))


if __name__ == "__main__":
    main()
