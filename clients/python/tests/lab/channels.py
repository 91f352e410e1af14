#!/usr/bin/python3
"""A short run of one channel through the client, as a host drives it.

The lab's ClientLab suite (tests/lab/suites/client_lab_test.cpp) starts this with
the peers of the channel running and checks the lines: one per step,
"<step> -> <result>", or "<step> -> <error class> <code> <message>" for a
failure. clients/node/test/lab/channels.mjs prints the same lines.
"""

import argparse
import asyncio
import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from brisolt_native_io_client import Bridge, BridgeError, NativeIoTimeout  # noqa: E402

EVENT_WAIT = 20.0  # seconds for each awaited event


def say(step, text):
    print("{} -> {}".format(step, text), flush=True)


def flag(value):
    return "true" if value else "false"


def to_base64(hex_text):
    return base64.b64encode(bytes.fromhex(hex_text)).decode("ascii")


def hex_of(base64_text):
    return base64.b64decode(base64_text).hex()


async def step(name, request, show):
    """The step's line; its result, or None after a failure of the bridge."""
    try:
        result = await request
    except BridgeError as error:
        say(name, "{} {} {}".format(type(error).__name__, error.code, error.message))
        return None
    say(name, show(result))
    return result


async def can(bridge, args):
    frames = bridge.events("can")
    if await step("connect_can", bridge.request("connect_can", interface=args.interface),
                  lambda r: "interface={} fd={} mode={}".format(r["interface"], flag(r["fd"]), r["mode"])):
        for _ in range(args.frames):
            frame = (await asyncio.wait_for(frames.__anext__(), EVENT_WAIT))["frame"]
            say("can_frame", "id={} extended={} remote={} fd={} data={}".format(
                hex(frame["id"]), flag(frame["extended"]), flag(frame["remote"]), flag(frame["fd"]),
                hex_of(frame["data"])))
    frames.close()
    await step("disconnect_can", bridge.request("disconnect_can"),
               lambda r: "disconnected=" + flag(r["disconnected"]))


async def isotp(bridge, args):
    tx_id, rx_id = int(args.tx_id, 16), int(args.rx_id, 16)
    if await step("connect_isotp", bridge.request("connect_isotp", interface=args.interface, txId=tx_id, rxId=rx_id,
                                                  extended=max(tx_id, rx_id) > 0x7FF),
                  lambda r: "rxId={} txId={} extended={} mode={}".format(
                      hex(r["rxId"]), hex(r["txId"]), flag(r["extended"]), r["mode"])):
        for request in args.request:
            await step("request_isotp " + request, bridge.request("request_isotp", data=to_base64(request)),
                       lambda r: hex_of(r["data"]))
    await step("disconnect_isotp", bridge.request("disconnect_isotp"),
               lambda r: "disconnected=" + flag(r["disconnected"]))


def responses(result):
    words = ["responses={}".format(result["responseCount"])]
    for answer in result["responses"]:
        words.append("from={} name={} pgn={} data={}".format(
            answer["sourceAddress"], answer["name"], answer["pgn"], hex_of(answer["data"])))
    return " ".join(words)


async def j1939(bridge, args):
    if await step("connect_j1939", bridge.request("connect_j1939", interface=args.interface,
                                                  sourceAddress=args.source_address),
                  lambda r: "sourceAddress={} mode={} allowedPgns={}".format(
                      r["sourceAddress"], r["mode"], ",".join(str(p) for p in r["allowedPgns"]))):
        for pgn in args.request:
            await step("request_j1939 {}".format(pgn),
                       bridge.request("request_j1939", requestedPgn=pgn, targetAddress=args.target_address,
                                      timeoutSeconds=3, maximumResponses=1),
                       responses)
    await step("disconnect_j1939", bridge.request("disconnect_j1939"),
               lambda r: "disconnected=" + flag(r["disconnected"]))


async def heard(bridge, address):
    """Short scans until one lists the device: an emulated controller reports
    an advertiser once per scan."""
    for _ in range(20):
        for device in (await bridge.request("scan_ble", timeoutSeconds=2))["devices"]:
            if device["id"] == address:
                return device
    return None


async def connect(bridge, address):
    # The lab's emulated controllers now and then never complete a link: a
    # time-out is asked again, at most twice, once the device is heard anew.
    for attempt in range(3):
        try:
            return await bridge.request("connect_ble", deviceId=address, timeoutSeconds=20)
        except NativeIoTimeout as error:
            if attempt == 2:
                raise
            print("connect_ble: {}; asked again".format(error.message), file=sys.stderr, flush=True)
            await heard(bridge, address)


async def ble(bridge, args):
    # Its advertised services only until BlueZ has learned them all over a link.
    device = await step("scan_ble", heard(bridge, args.address),
                        lambda d: "found {} {}".format(d["id"], d["name"]) if d else "not found")
    if not device:
        return

    def services(result):
        for service in result["services"]:
            if service["uuid"] == args.service:
                return "connected={} service={} characteristics={}".format(
                    flag(result["connected"]), service["uuid"],
                    ",".join(c["uuid"] for c in service["characteristics"]))
        return "connected={} service {} missing".format(flag(result["connected"]), args.service)

    if not await step("connect_ble", connect(bridge, args.address), services):
        return
    await step("write_ble " + args.value, bridge.request("write_ble", characteristicUuid=args.write,
                                                         data=to_base64(args.value), response=True),
               lambda r: "written={}".format(r["written"]))
    values = bridge.events("ble")
    if await step("start_notify", bridge.request("start_notify", characteristicUuid=args.notify),
                  lambda r: "notifying={} characteristicUuid={}".format(flag(r["notifying"]),
                                                                       r["characteristicUuid"])):
        for _ in range(args.count):
            say("notification", hex_of((await asyncio.wait_for(values.__anext__(), EVENT_WAIT))["data"]))
    values.close()
    await step("stop_notify", bridge.request("stop_notify", characteristicUuid=args.notify),
               lambda r: "notifying=" + flag(r["notifying"]))
    await step("disconnect_ble", bridge.request("disconnect_ble"),
               lambda r: "disconnected=" + flag(r["disconnected"]))


def arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bridge", required=True)
    channels = parser.add_subparsers(dest="channel", required=True)
    monitor = channels.add_parser("can")
    monitor.add_argument("--interface", required=True)
    monitor.add_argument("--frames", type=int, required=True, help="frames to wait for")
    transport = channels.add_parser("isotp")
    transport.add_argument("--interface", required=True)
    transport.add_argument("--tx-id", required=True, help="hexadecimal")
    transport.add_argument("--rx-id", required=True, help="hexadecimal")
    transport.add_argument("--request", action="append", default=[], help="hexadecimal bytes")
    heavy = channels.add_parser("j1939")
    heavy.add_argument("--interface", required=True)
    heavy.add_argument("--source-address", type=int, required=True)
    heavy.add_argument("--target-address", type=int, required=True)
    heavy.add_argument("--request", type=int, action="append", default=[], help="a parameter group number")
    radio = channels.add_parser("ble")
    radio.add_argument("--address", required=True)
    radio.add_argument("--service", required=True)
    radio.add_argument("--write", required=True, help="the characteristic written")
    radio.add_argument("--value", required=True, help="hexadecimal bytes written")
    radio.add_argument("--notify", required=True, help="the characteristic subscribed to")
    radio.add_argument("--count", type=int, required=True, help="notifications to wait for")
    return parser.parse_args()


async def main(args):
    bridge = await Bridge(args.bridge).start()
    try:
        await {"can": can, "isotp": isotp, "j1939": j1939, "ble": ble}[args.channel](bridge, args)
    finally:
        say("close", "exit={}".format(await bridge.close()))


if __name__ == "__main__":
    asyncio.run(main(arguments()))
