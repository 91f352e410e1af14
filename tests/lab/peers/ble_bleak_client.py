#!/usr/bin/python3
"""A bleak client, the peer the lab measures the bridge's notification stream
against: what Python desktop hosts use for BLE on Linux, over the same BlueZ.

The adapter, the peripheral's address and the characteristic's UUID come
from BRISOLT_BLEAK_ADAPTER, BRISOLT_BLEAK_ADDRESS and BRISOLT_BLEAK_UUID.
With BRISOLT_BLEAK_DEVICE_PATH (BlueZ's object of the device) it connects
to that device without a scan first, as it must when the link is up
already (a linked peripheral does not advertise); with BRISOLT_BLEAK_NOTIFY=0
it connects without subscribing.

Connects to the lab's peripheral, subscribes to the characteristic, and
counts the notifications its callback receives. Prints one line per fact,
takes one command per line:

  connected / failed <text>   the link is up (and notifying), or not
  start                       subscribes: "notifying", or "failed <text>";
                              BlueZ refuses a subscription for a moment
                              after another client's socket closed, so a
                              refusal is asked again, at most 20 times
  stop                        unsubscribes: "stopped", or "failed <text>"
  collect <quiet ms> [count [stream ms]]
                              waits until no notification came for that
                              long (with count, until count distinct values
                              arrived; with stream ms, for a stream that
                              lasts that long from now, the quiet counts from
                              its end at the earliest), then prints what
                              arrived since the last collect as one JSON
                              line and starts counting afresh; "cpuNs" in it
                              is this process's processor time when the wait
                              ended, "latencies" every latency in ms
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
from bleak.backends.device import BLEDevice

START_TRIES = 20
START_RETRY_S = 0.05


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Counter:
    def __init__(self):
        self.complete = asyncio.Event()  # set once `wanted` distinct values arrived
        self.wanted = None
        self.reset()

    def reset(self):
        self.received = []  # (sequence, sent ns, latency ns)
        self.seen = set()
        self.last_at = time.monotonic()

    def callback(self, _characteristic, value):
        now = time.monotonic_ns()
        sequence, sent = struct.unpack_from("<IQ", bytes(value))
        self.received.append((sequence, sent, now - sent))
        self.seen.add(sequence)
        self.last_at = time.monotonic()
        if self.wanted is not None and len(self.seen) >= self.wanted:
            self.complete.set()

    async def wait(self, quiet, count, stream_end):
        """Until `quiet` seconds passed with no value (and since
        `stream_end`), or `count` distinct values arrived; the processor
        time at its end. Wakes only at those two ends, never per value."""
        self.wanted = count
        self.complete.clear()
        if count is not None and len(self.seen) >= count:
            self.complete.set()
        while not self.complete.is_set():
            left = max(self.last_at, stream_end) + quiet - time.monotonic()
            if left <= 0:
                break
            try:
                await asyncio.wait_for(self.complete.wait(), left)
            except asyncio.TimeoutError:
                pass
        self.wanted = None
        return time.clock_gettime_ns(time.CLOCK_PROCESS_CPUTIME_ID)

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
            # every latency in ms, in the order of arrival, for a caller that pools rounds
            "latencies": [round(latency / 1e6, 3) for _, _, latency in self.received],
        }


async def subscribe(client, uuid, callback):
    for attempt in range(START_TRIES):
        try:
            await client.start_notify(uuid, callback)
            return
        except Exception as error:  # noqa: BLE001 - BlueZ's refusal comes as a plain error
            refused = "NotPermitted" in str(error) or "InProgress" in str(error)
            if not refused or attempt + 1 == START_TRIES:
                raise
        await asyncio.sleep(START_RETRY_S)


async def main(adapter, address, uuid, device_path, notify):
    counter = Counter()
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()
    loop.add_reader(sys.stdin.fileno(), lambda: lines.put_nowait(sys.stdin.readline()))
    target = address
    if device_path:
        target = BLEDevice(address, None, {"path": device_path, "props": {"Adapter": f"/org/bluez/{adapter}"}}, 0)
    client = BleakClient(target, adapter=adapter, timeout=40.0)
    try:
        await client.connect()
        if notify:
            await client.start_notify(uuid, counter.callback)
    except Exception as error:  # noqa: BLE001 - reported to the test as it is
        say(f"failed {type(error).__name__}: {error}")
        return
    say("connected")
    notifying = notify
    while True:
        line = await lines.get()
        words = line.split()
        if not line or words[:1] == ["quit"]:
            break
        if not words:
            continue
        if words[0] == "collect":
            quiet = int(words[1]) / 1000.0
            count = int(words[2]) if len(words) > 2 else None
            stream_end = time.monotonic() + (int(words[3]) / 1000.0 if len(words) > 3 else 0.0)
            cpu_ns = await counter.wait(quiet, count, stream_end)
            summary = counter.summary()
            summary["cpuNs"] = cpu_ns
            say(json.dumps(summary))
            counter.reset()
        elif words[0] in ("start", "stop"):
            try:
                if words[0] == "start":
                    await subscribe(client, uuid, counter.callback)
                else:
                    await client.stop_notify(uuid)
            except Exception as error:  # noqa: BLE001 - reported to the test as it is
                say(f"failed {type(error).__name__}: {error}")
                continue
            notifying = words[0] == "start"
            say("notifying" if notifying else "stopped")
    if notifying:
        try:
            await client.stop_notify(uuid)
        except Exception:  # noqa: BLE001 - the link may be gone already
            pass
    await client.disconnect()


if __name__ == "__main__":
    asyncio.run(
        main(
            os.environ["BRISOLT_BLEAK_ADAPTER"],
            os.environ["BRISOLT_BLEAK_ADDRESS"],
            os.environ["BRISOLT_BLEAK_UUID"],
            os.environ.get("BRISOLT_BLEAK_DEVICE_PATH"),
            os.environ.get("BRISOLT_BLEAK_NOTIFY", "1") != "0",
        )
    )
