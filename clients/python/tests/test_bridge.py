"""The client against the real bridge, with pseudo-terminals as serial adapters."""

import asyncio
import base64
import fcntl
import os
import random
import signal
import sys
import time
import unittest

from . import support
from brisolt_native_io_client import (
    ERROR_CLASSES, Bridge, BridgeError, BridgeExited, BluetoothPermissionDenied, DeviceNotFound,
    EventOverflow, J1939PolicyRejected, J1939Unavailable, NativeIoError, NativeIoTimeout,
    SocketCanUnavailable)
from brisolt_native_io_client.types import StatusResult


def setUpModule():
    support.require_bridge()


def b64(data):
    return base64.b64encode(data).decode("ascii")


class BridgeTestCase(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.pty = support.Pty()
        self.addCleanup(self.pty.close)
        self.bridge = await Bridge(support.BRIDGE, close_timeout=5.0).start()

    async def asyncTearDown(self):
        await self.bridge.close()

    async def connect_serial(self):
        result = await self.bridge.request("connect_serial", port=self.pty.path, baudrate=921600)
        self.assertEqual(result, {"connected": True, "port": self.pty.path, "baudrate": 921600})


class Requests(BridgeTestCase):
    async def test_status_holds_every_block_of_the_report(self):
        status = await self.bridge.request("status")
        self.assertEqual(set(status), StatusResult.__required_keys__)
        self.assertTrue(status["runtimeVersion"].startswith("brisolt_native_io "))
        self.assertEqual(status["platform"], "linux")

    async def test_each_refusal_raises_the_class_of_its_code(self):
        holder = os.open(self.pty.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        cases = [
            ("unknown action", "read_everything", {}, NativeIoError, "not allowlisted"),
            ("action not a text", 12, {}, NativeIoError, "not allowlisted"),
            ("field of the wrong type", "connect_serial", {"port": [1]}, NativeIoError, "must be"),
            ("bad Base64", "write_serial", {"data": "QR=="}, NativeIoError, None),
            ("missing port", "connect_serial", {"port": "/dev/brisolt-absent"}, DeviceNotFound,
             "not found"),
            ("port held by another program", "connect_serial", {"port": self.pty.path},
             BluetoothPermissionDenied, "in use"),
            ("refused CAN interface name", "connect_can", {"interface": "can 0!"},
             SocketCanUnavailable, None),
            ("J1939 without a session", "request_j1939", {"requestedPgn": 65226},
             J1939Unavailable, None),
            ("J1939 address outside the approved range", "connect_j1939",
             {"interface": "vcan0", "sourceAddress": 254}, J1939PolicyRejected, None),
            # What these give depends on the machine: CAN modules, BlueZ.
            ("CAN monitor", "connect_can", {"interface": "vcan0"}, None, None),
            ("BLE scan", "scan_ble", {"timeoutSeconds": 0.1}, None, None),
        ]
        for name, action, fields, expected, words in cases:
            with self.subTest(name):
                try:
                    await self.bridge.request(action, **fields)
                except BridgeError as error:
                    self.assertIs(type(error), ERROR_CLASSES[error.code])
                    if expected is not None:
                        self.assertIsInstance(error, expected)
                    if words is not None:
                        self.assertIn(words, error.message)
                    self.assertTrue(error.message.endswith("."), error.message)
                else:
                    if expected is not None:
                        self.fail("{} was not refused".format(name))
        self.assertEqual((await self.bridge.request("list_can"))["available"], True)

    async def test_a_stalled_serial_write_raises_the_timeout_class(self):
        await self.connect_serial()
        chunk = b64(bytes(4096))
        with self.assertRaises(NativeIoTimeout) as caught:
            for _ in range(64):  # nobody reads the adapter: its buffer fills
                await self.bridge.request("write_serial", data=chunk)
        self.assertIn("stalled", caught.exception.message)

    async def test_a_line_the_bridge_cannot_read_fails_the_oldest_request(self):
        events = self.bridge.events()
        too_long, after = await asyncio.gather(
            self.bridge.request("status", padding="x" * (1 << 20), timeout=10),
            self.bridge.request("disconnect_serial", timeout=10),
            return_exceptions=True)
        self.assertIsInstance(too_long, NativeIoError)
        self.assertEqual(too_long.message, "Request line is longer than 1048576 bytes.")
        self.assertEqual(after, {"disconnected": True})
        self.assertEqual(await events.__anext__(), {
            "event": "protocolError",
            "error": {"code": "NATIVE_IO_ERROR",
                      "message": "Request line is longer than 1048576 bytes."}})

    async def test_a_timed_out_request_leaves_the_bridge_usable_and_its_answer_dropped(self):
        os.kill(self.bridge.pid, signal.SIGSTOP)
        try:
            with self.assertRaises(asyncio.TimeoutError):
                await self.bridge.request("status", timeout=0.2)
        finally:
            os.kill(self.bridge.pid, signal.SIGCONT)
        # The status answer comes first and must not be taken for this one.
        self.assertEqual(await self.bridge.request("disconnect_can", timeout=10),
                         {"disconnected": True})


class Serial(BridgeTestCase):
    async def test_64_kib_round_trip_is_exact_both_ways(self):
        await self.connect_serial()
        rng = random.Random(7)
        outgoing = bytes(rng.getrandbits(8) for _ in range(65536))
        reader = support.Thread(self.pty.read_exactly, len(outgoing))
        reader.start()
        written = 0
        for at in range(0, len(outgoing), 4096):
            written += (await self.bridge.request("write_serial",
                                                  data=b64(outgoing[at:at + 4096])))["written"]
        self.assertEqual(written, len(outgoing))
        self.assertEqual(reader.result(), outgoing)

        incoming = bytes(rng.getrandbits(8) for _ in range(65536))
        stream = self.bridge.events("serial")
        writer = support.Thread(self.pty.write_all, incoming)
        writer.start()
        received = bytearray()
        async for event in stream:
            self.assertEqual(event["event"], "data")
            received += base64.b64decode(event["data"])
            if len(received) >= len(incoming):
                break
        writer.result()
        self.assertEqual(bytes(received), incoming)

    async def test_10000_events_arrive_without_loss(self):
        await self.connect_serial()
        stream = self.bridge.events("serial")
        stop = [False]

        def adapter():  # writes small bursts apart until the host has seen 10 000 events
            sent = bytearray()
            rng = random.Random(11)
            while not stop[0]:
                burst = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 48)))
                self.pty.write_all(burst)
                sent += burst
                time.sleep(0.0001)
            return bytes(sent)

        writer = support.Thread(adapter)
        writer.start()
        events = 0
        received = bytearray()
        sent = None
        started = time.monotonic()
        async for event in stream:
            events += 1
            received += base64.b64decode(event["data"])
            if events == 10000:
                stop[0] = True
                sent = await asyncio.get_running_loop().run_in_executor(None, writer.result)
                elapsed = time.monotonic() - started
            if sent is not None and len(received) >= len(sent):
                break
        self.assertGreaterEqual(events, 10000)
        self.assertEqual(bytes(received), sent)
        print("\n  10000-event stream: {} events, {} bytes, {:.0f} events/s through events()".format(
            events, len(received), 10000 / elapsed), file=sys.stderr)

    async def test_an_unread_stream_overflows_without_blocking_requests(self):
        bridge = await Bridge(support.BRIDGE, event_limit=10).start()
        self.addAsyncCleanup(bridge.close)
        await bridge.request("connect_serial", port=self.pty.path)
        unread = bridge.events("serial")
        read = bridge.events("serial")
        seen = []
        arrived = asyncio.Event()

        async def consume():
            async for event in read:
                seen.append(event)
                arrived.set()

        consumer = asyncio.ensure_future(consume())
        for n in range(25):  # one event each: the next byte goes once the last has come
            arrived.clear()
            self.pty.write_all(bytes([n]))
            await asyncio.wait_for(arrived.wait(), 10)
            self.assertEqual((await bridge.request("list_can"))["available"], True)
        self.assertEqual(await bridge.close(), 0)
        await consumer
        self.assertEqual([base64.b64decode(e["data"]) for e in seen], [bytes([n]) for n in range(25)])
        held = []
        with self.assertRaises(EventOverflow) as caught:
            async for event in unread:
                held.append(event)
        self.assertEqual(held, seen[:10])
        self.assertEqual((caught.exception.dropped, caught.exception.limit), (15, 10))
        with self.assertRaises(StopAsyncIteration):
            await unread.__anext__()


class Lifetime(unittest.IsolatedAsyncioTestCase):
    async def test_end_of_input_answers_what_was_sent_and_exits_0(self):
        bridge = await Bridge(support.BRIDGE).start()
        events = bridge.events()
        pending = asyncio.ensure_future(bridge.request("status"))
        await asyncio.sleep(0)
        self.assertEqual(await bridge.close(), 0)
        self.assertEqual((await pending)["platform"], "linux")
        with self.assertRaises(StopAsyncIteration):
            await events.__anext__()
        with self.assertRaises(BridgeExited):
            await bridge.request("status")
        self.assertEqual(await bridge.close(), 0)

    async def test_a_killed_bridge_fails_every_pending_request_at_once(self):
        bridge = await Bridge(support.BRIDGE).start()
        self.addAsyncCleanup(bridge.close)
        events = bridge.events("serial")
        os.kill(bridge.pid, signal.SIGSTOP)  # nothing is answered from here on
        pending = [asyncio.ensure_future(bridge.request("status")) for _ in range(3)]
        await asyncio.sleep(0.05)
        os.kill(bridge.pid, signal.SIGKILL)
        done, _ = await asyncio.wait(pending, timeout=1.0)
        self.assertEqual(len(done), 3)
        for task in pending:
            self.assertIsInstance(task.exception(), BridgeExited)
        with self.assertRaises(StopAsyncIteration):
            await events.__anext__()
        self.assertEqual(await bridge.close(), -signal.SIGKILL)
        with self.assertRaises(BridgeExited) as caught:
            await bridge.request("status")
        self.assertEqual(caught.exception.exit_status, -signal.SIGKILL)

    async def test_a_program_that_outlives_the_bound_is_ended_by_signals(self):
        cases = [
            ("ends at SIGTERM", "exec sleep 30", -signal.SIGTERM),
            ("ignores SIGTERM", 'trap "" TERM; exec sleep 30', -signal.SIGKILL),
        ]
        for name, script, status in cases:
            with self.subTest(name):
                bridge = await Bridge("/bin/sh", ["-c", script], close_timeout=0.2).start()
                self.assertEqual(await bridge.close(), status)

    async def test_a_runner_path_with_arguments_and_standard_error_in_the_log(self):
        bridge = Bridge("/bin/sh", ["-c", 'echo "runner says hello" >&2; exec "$0"', support.BRIDGE])
        with self.assertLogs("brisolt_native_io_client.stderr") as logs:
            async with bridge:
                self.assertEqual((await bridge.request("status"))["platform"], "linux")
        self.assertEqual(logs.output, ["WARNING:brisolt_native_io_client.stderr:runner says hello"])
        self.assertEqual(bridge.returncode, 0)


FAKE = r"""
import sys, time
out = sys.stdout.buffer
def send(data, pieces=1):
    step = max(1, len(data) // pieces)
    for at in range(0, len(data), step):
        out.write(data[at:at + step]); out.flush(); time.sleep(0.001)
sys.stdin.readline()
big = b'{"id":1,"ok":true,"result":{"text":"' + b"y" * 3000000 + b'"}}\n'
send(big, 300)
sys.stdin.readline(); sys.stdin.readline()
send(b'{"event":"data","channel":"serial","data":"AQ=="}\n{"id":2,"ok":true,"result":{"n":2}}\n'
     b'{"event":"data","channel":"ble","data":"Ag=="}\nnot JSON\n{"id":3,"ok":false,"error":'
     b'{"code":"NEW_CODE","message":"A code this client does not know."}}\n{"event":"data","chan')
send(b'nel":"serial","data":"Aw=="}')
"""


class Framing(unittest.IsolatedAsyncioTestCase):
    async def test_lines_of_any_length_split_or_together_and_a_last_line_without_a_feed(self):
        async with Bridge(sys.executable, ["-c", FAKE]) as bridge:
            serial = bridge.events("serial")
            everything = bridge.events()
            self.assertEqual(len((await bridge.request("first"))["text"]), 3000000)
            second, third = await asyncio.gather(bridge.request("second"), bridge.request("third"),
                                                 return_exceptions=True)
            self.assertEqual(second, {"n": 2})
            self.assertIs(type(third), BridgeError)
            self.assertEqual((third.code, third.message), ("NEW_CODE", "A code this client does not know."))
            self.assertEqual([e["data"] async for e in serial], ["AQ==", "Aw=="])
            self.assertEqual([(e["event"], e.get("channel")) async for e in everything], [
                ("data", "serial"), ("data", "ble"), ("protocolError", None), ("data", "serial")])


if __name__ == "__main__":
    unittest.main()
