#!/usr/bin/env python3
"""Reads the vehicle identification number over ISO-TP: OBD service 09, PID 02."""

import argparse
import asyncio
import base64
import importlib.util
import os
import sys

if importlib.util.find_spec("brisolt_native_io_client") is None:  # not installed: this checkout's copy
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from brisolt_native_io_client import Bridge, BridgeError, BridgeExited

VIN_REQUEST = bytes([0x09, 0x02])
# The answer: 0x49 (0x09 + 0x40, a positive answer), PID 02, one data item,
# then the 17 characters; the kernel has already put the frames together.
VIN_ANSWER = bytes([0x49, 0x02, 0x01])


def identifier(text):
    return int(text, 16)


async def read_vin(args):
    async with Bridge(args.bridge) as bridge:
        # txId is what this end sends on, rxId what the ECU answers on;
        # identifiers above 7FF are 29-bit ones.
        await bridge.request("connect_isotp", interface=args.interface,
                             txId=args.request_id, rxId=args.response_id,
                             extended=max(args.request_id, args.response_id) > 0x7FF)
        result = await bridge.request("request_isotp",
                                      data=base64.b64encode(VIN_REQUEST).decode("ascii"))
        answer = base64.b64decode(result["data"])
        if not answer.startswith(VIN_ANSWER) or len(answer) < len(VIN_ANSWER) + 17:
            sys.exit("error: not a VIN answer: {}".format(answer.hex(" ").upper()))
        vin = answer[len(VIN_ANSWER):len(VIN_ANSWER) + 17]
        print("VIN: " + vin.decode("ascii", "replace"))
        await bridge.request("disconnect_isotp")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bridge", help="the bridge program (default: brisolt_native_io on PATH)")
    parser.add_argument("--interface", required=True, help="the CAN interface, e.g. can0")
    parser.add_argument("--request-id", type=identifier, default="7E0",
                        help="the identifier requests go to, hexadecimal (default 7E0)")
    parser.add_argument("--response-id", type=identifier, default="7E8",
                        help="the identifier answers come on, hexadecimal (default 7E8)")
    args = parser.parse_args()
    try:
        asyncio.run(read_vin(args))
    except BridgeError as error:  # a failure line of the bridge: its code and its text
        sys.exit("error: {}: {}".format(error.code, error.message))
    except BridgeExited as error:
        sys.exit("error: {}".format(error.message))
    except (FileNotFoundError, PermissionError) as error:  # the program could not be started
        sys.exit("error: cannot start the bridge {}: {}".format(
            args.bridge or "brisolt_native_io", error.strerror or error))


if __name__ == "__main__":
    main()
