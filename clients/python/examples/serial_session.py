#!/usr/bin/env python3
"""Sends commands to a serial adapter that answers with a '>' prompt, and prints each reply."""

import argparse
import asyncio
import base64
import importlib.util
import os
import re
import sys

if importlib.util.find_spec("brisolt_native_io_client") is None:  # not installed: this checkout's copy
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from brisolt_native_io_client import Bridge, BridgeError, BridgeExited

PROMPT_SECONDS = 5.0


async def reply_until_prompt(serial):
    # A reply may come in any number of data events; the prompt ends it.
    received = b""
    async for event in serial:
        received += base64.b64decode(event["data"])
        if b">" in received:
            return received[:received.index(b">")]
    return None  # the bridge has ended


async def serial_session(args):
    async with Bridge(args.bridge) as bridge:
        serial = bridge.events("serial")  # before the port opens, so that no byte is missed
        await bridge.request("connect_serial", port=args.port, baudrate=args.baudrate)
        for command in args.commands:
            print("> " + command, flush=True)
            data = base64.b64encode((command + "\r").encode("latin-1")).decode("ascii")
            await bridge.request("write_serial", data=data)
            try:
                reply = await asyncio.wait_for(reply_until_prompt(serial), PROMPT_SECONDS)
            except asyncio.TimeoutError:
                reply = None
            if reply is None:
                sys.exit("error: no prompt after " + command)
            lines = [line.strip() for line in re.split(r"[\r\n]", reply.decode("latin-1"))]
            lines = [line for line in lines if line]
            if lines and lines[0] == command:
                del lines[0]  # the adapter echoes what it was sent
            for line in lines:
                print(line, flush=True)
        await bridge.request("disconnect_serial")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bridge", help="the bridge program (default: brisolt_native_io on PATH)")
    parser.add_argument("--port", required=True, help="the serial port, e.g. /dev/ttyUSB0")
    parser.add_argument("--baudrate", type=int, default=38400, help="the port's rate (default 38400)")
    parser.add_argument("commands", nargs="*", help="the commands, each sent with a carriage return")
    args = parser.parse_args()
    try:
        asyncio.run(serial_session(args))
    except BridgeError as error:  # a failure line of the bridge: its code and its text
        sys.exit("error: {}: {}".format(error.code, error.message))
    except BridgeExited as error:
        sys.exit("error: {}".format(error.message))
    except (FileNotFoundError, PermissionError) as error:  # the program could not be started
        sys.exit("error: cannot start the bridge {}: {}".format(
            args.bridge or "brisolt_native_io", error.strerror or error))


if __name__ == "__main__":
    main()
