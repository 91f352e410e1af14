"""Events per second through the client beside a raw read of the bridge's output pipe (printed, not asserted)."""

import asyncio
import json
import os
import select
import subprocess
import sys
import time
import unittest

from . import support
from brisolt_native_io_client import Bridge

TOTAL = 4 << 20
BURST = 256
QUIET = 0.5  # the stream is over once the pipe is this long without a line


def setUpModule():
    support.require_bridge()


ADAPTER = """
import os, sys
fd, total, burst = (int(a) for a in sys.argv[1:])
block = bytes(range(256)) * (burst // 256)
for _ in range(total // burst):
    view = memoryview(block)
    while view:
        view = view[os.write(fd, view):]
"""


def adapter(pty):
    """The same stream for both readers: 4 MiB in 256-byte writes, as fast as the port takes them.

    A process of its own, so that the writer takes no time from the reader under test.
    """
    return subprocess.Popen([sys.executable, "-c", ADAPTER, str(pty.master), str(TOTAL), str(BURST)],
                            pass_fds=[pty.master])


def connect_line(pty):
    return json.dumps({"id": 1, "action": "connect_serial", "port": pty.path,
                       "baudrate": 921600}).encode() + b"\n"


class Throughput(unittest.TestCase):
    # A loop of its own: the test case's asyncio loops run in debug mode, which
    # slows every callback.
    async def client_run(self):
        pty = support.Pty()
        self.addCleanup(pty.close)
        async with Bridge(support.BRIDGE) as bridge:
            await bridge.request("connect_serial", port=pty.path, baudrate=921600)
            stream = bridge.events("serial")
            writer = adapter(pty)
            events = received = 0
            async for event in stream:
                if events == 0:
                    first = time.monotonic()
                events += 1
                text = event["data"]  # its length alone: decoding is the host's work, not the client's
                received += len(text) // 4 * 3 - text.count("=", -2)
                if received >= TOTAL:
                    break
            last = time.monotonic()
            self.assertEqual(writer.wait(10), 0)
        self.assertEqual(received, TOTAL)
        return events, last - first

    def raw_run(self):
        pty = support.Pty()
        self.addCleanup(pty.close)
        proc = subprocess.Popen([support.BRIDGE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            proc.stdin.write(connect_line(pty))
            proc.stdin.flush()
            fd = proc.stdout.fileno()
            answer = b""
            while not answer.endswith(b"\n"):
                answer += os.read(fd, 4096)
            writer = adapter(pty)
            lines = 0
            first = last = None
            while True:
                ready, _, _ = select.select([fd], [], [], QUIET)
                if not ready:
                    if first is not None and writer.poll() is not None:
                        break
                    continue
                chunk = os.read(fd, 1 << 18)
                if not chunk:
                    break
                now = time.monotonic()
                first = first or now
                last = now
                lines += chunk.count(b"\n")
            self.assertEqual(writer.wait(10), 0)
        finally:
            proc.stdin.close()
            proc.wait(10)
            proc.stdout.close()
        return lines, last - first

    def test_events_per_second_beside_a_raw_pipe_read(self):
        client_events, client_seconds = asyncio.run(self.client_run())
        raw_events, raw_seconds = self.raw_run()
        mib = TOTAL / (1 << 20)
        print("\n  serial stream of {:.0f} MiB in {}-byte writes: client {} events in {:.3f} s, "
              "{:.0f} events/s, {:.1f} MiB/s; raw pipe read {} lines in {:.3f} s, {:.0f} lines/s, "
              "{:.1f} MiB/s".format(
                  mib, BURST, client_events, client_seconds, client_events / client_seconds,
                  mib / client_seconds, raw_events, raw_seconds, raw_events / raw_seconds,
                  mib / raw_seconds), file=sys.stderr)
