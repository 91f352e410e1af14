#!/usr/bin/python3
"""A bleak client, the peer the lab measures the bridge's notification stream
against: what Python desktop hosts use for BLE on Linux, over the same BlueZ.

The adapter, the peripheral's address and the characteristic's UUID come
from BRISOLT_BLEAK_ADAPTER, BRISOLT_BLEAK_ADDRESS and BRISOLT_BLEAK_UUID.

Connects to the lab's peripheral, subscribes to the characteristic, and
counts the notifications its callback receives. Prints one line per fact,
takes one command per line:

  connected / failed <text>   the link is up and notifying, or not
  collect <quiet ms>          waits until no notification came for that long,
                              then prints what arrived since the last collect
                              as one JSON line and starts counting afresh
  quit                        unsubscribes, disconnects and ends

Each value is the peripheral's: a sequence number (4 bytes, little endian)
and CLOCK_MONOTONIC at sending (8 bytes, little endian); the latency is taken
to the callback, on the same clock.
"""

import asyncio
import json
import os
import struct
import sys
import time

from bleak import BleakClient


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Counter:
    def __init__(self):
        self.reset()

    def reset(self):
        self.received = []  # (sequence, sent ns, latency ns)
        self.last_at = time.monotonic()

    def callback(self, _characteristic, value):
        now = time.monotonic_ns()
        sequence, sent = struct.unpack_from("<IQ", bytes(value))
        self.received.append((sequence, sent, now - sent))
        self.last_at = time.monotonic()

    def summary(self):
        seen = set()
        duplicates = out_of_order = 0
        last = None
        for sequence, _, _ in self.received:
            if sequence in seen:
                duplicates += 1
            seen.add(sequence)
            if last is not None and sequence <= last:
                out_of_order += 1
            last = sequence
        latencies = sorted(latency / 1e6 for _, _, latency in self.received)
        sent = [at for _, at, _ in self.received]

        def percentile(p):
            return latencies[int(p * (len(latencies) - 1))] if latencies else None

        return {
            "events": len(self.received),
            "unique": len(seen),
            "first": min(seen) if seen else None,
            "duplicates": duplicates,
            "outOfOrder": out_of_order,
            "p50": percentile(0.5),
            "p99": percentile(0.99),
            "max": latencies[-1] if latencies else None,
            "sentSpan": (max(sent) - min(sent)) / 1e9 if sent else 0.0,
        }


async def main(adapter, address, uuid):
    counter = Counter()
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()
    loop.add_reader(sys.stdin.fileno(), lambda: lines.put_nowait(sys.stdin.readline()))
    client = BleakClient(address, adapter=adapter, timeout=40.0)
    try:
        await client.connect()
        await client.start_notify(uuid, counter.callback)
    except Exception as error:  # noqa: BLE001 - reported to the test as it is
        say(f"failed {type(error).__name__}: {error}")
        return
    say("connected")
    while True:
        line = await lines.get()
        words = line.split()
        if not line or words[:1] == ["quit"]:
            break
        if words[0] == "collect":
            quiet = int(words[1]) / 1000.0
            while time.monotonic() - counter.last_at < quiet:
                await asyncio.sleep(0.05)
            say(json.dumps(counter.summary()))
            counter.reset()
    try:
        await client.stop_notify(uuid)
    except Exception:  # noqa: BLE001 - the link may be gone already
        pass
    await client.disconnect()


if __name__ == "__main__":
    asyncio.run(
        main(os.environ["BRISOLT_BLEAK_ADAPTER"], os.environ["BRISOLT_BLEAK_ADDRESS"], os.environ["BRISOLT_BLEAK_UUID"])
    )
