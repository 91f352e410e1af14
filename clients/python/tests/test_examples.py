"""The four examples as a host runs them: serial_session against the real bridge and a made-up
adapter on a pseudo-terminal, the others' failure paths on this machine, and their output for
CAN and BLE through a stand-in bridge."""

import base64
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

from . import support

EXAMPLES = os.path.join(support.CLIENT, "examples")
MISSING = "/nonexistent/brisolt_native_io"


def setUpModule():
    support.require_bridge()


def b64(data):
    return base64.b64encode(data).decode("ascii")


def run(stem, *args, env=None, timeout=60):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, stem + ".py")] + list(args),
                          capture_output=True, text=True, env=env, timeout=timeout)


class SerialSession(unittest.TestCase):
    def session(self, *commands, **peer_options):
        peer = support.AdapterPeer(**peer_options)
        self.addCleanup(peer.close)
        return run("serial_session", "--bridge", support.BRIDGE, "--port", peer.path, *commands)

    def test_each_command_then_its_reply_lines_whatever_the_adapter_sends(self):
        expected = "> ATI\nLAB ADAPTER 1.0\n> 0100\n41 00 BE 3F A8 13\n> XYZ\n?\n"
        cases = [
            ("carriage returns", {}),
            ("the command echoed", {"echo": True}),
            ("CR LF, a byte at a time", {"line_end": b"\r\n", "byte_at_a_time": True}),
            ("echoed, a byte at a time", {"echo": True, "byte_at_a_time": True}),
        ]
        for name, options in cases:
            with self.subTest(name):
                done = self.session("ATI", "0100", "XYZ", **options)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, expected, ""))

    def test_no_prompt_within_5_s_is_an_error_after_what_came_before(self):
        done = self.session("ATI", "0100", "XYZ", silent=["0100"])
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "> ATI\nLAB ADAPTER 1.0\n> 0100\n", "error: no prompt after 0100\n"))


class FailurePaths(unittest.TestCase):
    def test_a_refusal_of_the_bridge_is_its_code_and_message_and_exit_1(self):
        bridge = ["--bridge", support.BRIDGE]
        cases = [
            ("serial_session", ["--port", "/dev/brisolt-absent", "ATI"],
             r"error: DEVICE_NOT_FOUND: Serial port not found: /dev/brisolt-absent \(.+\)\."),
            ("read_vin", ["--interface", "can 0"], r"error: SOCKETCAN_UNAVAILABLE: .+\."),
            ("can_log", ["--interface", "can 0"], r"error: SOCKETCAN_UNAVAILABLE: .+\."),
            # This machine's answer: without BlueZ its refusal, with it no device in 1 s.
            ("ble_notify", ["--name", "LAB", "--service", "fff0", "--characteristic", "fff1",
                            "--scan-seconds", "1"], r"error: .+"),
        ]
        if not os.path.exists("/sys/class/net/vcan0"):  # else the monitor would wait for frames
            cases.append(("can_log", ["--interface", "vcan0"], r"error: [A-Z0-9_]+: .+\."))
        for stem, args, message in cases:
            with self.subTest(stem=stem, args=args):
                done = run(stem, *(bridge + args))
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                self.assertRegex(done.stderr, "^" + message + "\n$")

    def test_a_bridge_that_cannot_start_is_named_with_the_reason(self):
        cases = [
            ("read_vin", ["--interface", "can0"]),
            ("can_log", ["--interface", "can0"]),
            ("ble_notify", ["--name", "LAB", "--service", "fff0", "--characteristic", "fff1"]),
            ("serial_session", ["--port", "/dev/ttyUSB0", "ATI"]),
        ]
        for stem, args in cases:
            with self.subTest(stem):
                done = run(stem, "--bridge", MISSING, *args)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (
                    1, "", "error: cannot start the bridge {}: No such file or directory\n".format(MISSING)))

    def test_wrong_arguments_give_the_usage_and_exit_2(self):
        cases = [
            ("read_vin", []), ("read_vin", ["--interface", "can0", "--request-id", "7G0"]),
            ("can_log", []), ("can_log", ["--interface", "can0", "--count", "0"]),
            ("ble_notify", ["--service", "fff0", "--characteristic", "fff1"]),
            ("ble_notify", ["--name", "A", "--address", "AA:BB:CC:DD:EE:FF", "--service", "fff0",
                            "--characteristic", "fff1"]),
            ("serial_session", ["ATI"]),
            ("serial_session", ["--port", "/dev/ttyUSB0", "--baudrate", "fast"]),
        ]
        for stem, args in cases:
            with self.subTest(stem=stem, args=args):
                done = run(stem, "--bridge", MISSING, *args)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("usage: "), done.stderr)


def can_frame(ident, data=b"", extended=False, remote=False, fd=False):
    return {"event": "can_frame", "channel": "can", "frame": {
        "id": ident, "extended": extended, "remote": remote, "error": False, "fd": fd,
        "bitRateSwitch": fd, "errorStateIndicator": False, "data": b64(data)}}


# Frames as the bridge reports them and the line candump prints for each, in this order: after
# the 29-bit frame, candump right-aligns the 11-bit identifiers to eight columns.
CANDUMP_LINES = [
    (can_frame(0x123, bytes.fromhex("DEADBEEF")), "  vcan0  123   [4]  DE AD BE EF"),
    (can_frame(0x12345678, extended=True), "  vcan0  12345678   [0] "),
    (can_frame(0x7FF, bytes(8)), "  vcan0       7FF   [8]  00 00 00 00 00 00 00 00"),
    (can_frame(0x001, bytes(2), remote=True), "  vcan0       001   [2]  remote request"),
    (can_frame(0x0A5, bytes(range(12)), fd=True),
     "  vcan0       0A5  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B"),
    (can_frame(0x1ABCDEF0, b"\xff\x10\x00", extended=True, fd=True),
     "  vcan0  1ABCDEF0  [03]  FF 10 00"),
]

VIN = b"1HGCM82633A004352"


class ThroughAStandIn(unittest.TestCase):
    def stand_in(self, scenario):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        path, env = support.stand_in_bridge(directory.name, scenario)
        return path, env, lambda: support.stand_in_requests(directory.name)

    def test_read_vin_asks_service_09_pid_02_on_the_identifier_pair(self):
        vin_answer = {"request_isotp": {"data": b64(b"\x49\x02\x01" + VIN), "bytes": 20}}
        cases = [
            ("11-bit, by default", [], vin_answer, 0x7E0, 0x7E8, False, (0, "VIN: 1HGCM82633A004352\n", "")),
            ("29-bit", ["--request-id", "18DA10F1", "--response-id", "18daf110"], vin_answer,
             0x18DA10F1, 0x18DAF110, True, (0, "VIN: 1HGCM82633A004352\n", "")),
            ("a negative answer", [], {"request_isotp": {"data": b64(b"\x7f\x09\x12"), "bytes": 3}},
             0x7E0, 0x7E8, False, (1, "", "error: not a VIN answer: 7F 09 12\n")),
        ]
        for name, args, results, tx, rx, extended, expected in cases:
            with self.subTest(name):
                path, env, requests = self.stand_in({"results": results})
                done = run("read_vin", "--bridge", path, "--interface", "can0", *args, env=env)
                self.assertEqual((done.returncode, done.stdout, done.stderr), expected)
                sent = requests()
                self.assertEqual(sent[:2], [
                    ("connect_isotp", {"interface": "can0", "txId": tx, "rxId": rx, "extended": extended}),
                    ("request_isotp", {"data": "CQI="})])
                self.assertEqual(sent[2:], [("disconnect_isotp", {})] if expected[0] == 0 else [])

    def test_read_vin_gives_a_failure_of_the_request_as_its_code_and_message(self):
        message = "Linux ISO-TP diagnostic response timed out."
        path, env, _ = self.stand_in(
            {"failures": {"request_isotp": {"code": "NATIVE_IO_ERROR", "message": message}}})
        done = run("read_vin", "--bridge", path, "--interface", "can0", env=env)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "", "error: NATIVE_IO_ERROR: {}\n".format(message)))

    def test_can_log_prints_candump_lines_then_closes_the_monitor(self):
        path, env, requests = self.stand_in(
            {"events": {"connect_can": [event for event, _ in CANDUMP_LINES] * 2}})
        count = str(len(CANDUMP_LINES))
        done = run("can_log", "--bridge", path, "--interface", "vcan0", "--count", count, env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout, "".join(line + "\n" for _, line in CANDUMP_LINES))
        self.assertEqual(requests(), [("connect_can", {"interface": "vcan0", "fd": True}),
                                      ("disconnect_can", {})])

    def test_can_log_without_a_count_runs_until_a_signal_then_closes_the_monitor(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(number).name):
                path, env, requests = self.stand_in(
                    {"events": {"connect_can": [event for event, _ in CANDUMP_LINES[:2]]}})
                example = subprocess.Popen(
                    [sys.executable, os.path.join(EXAMPLES, "can_log.py"), "--bridge", path,
                     "--interface", "vcan0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True, env=env)
                lines = [example.stdout.readline() for _ in range(2)]
                example.send_signal(number)
                out, err = example.communicate(timeout=30)
                self.assertEqual((example.returncode, lines, out, err),
                                 (0, [line + "\n" for _, line in CANDUMP_LINES[:2]], "", ""))
                self.assertEqual([action for action, _ in requests()], ["connect_can", "disconnect_can"])

    def test_ble_notify_finds_connects_and_prints_count_notifications(self):
        devices = [{"id": "AA:BB:CC:DD:EE:01", "name": "OTHER", "rssi": -40, "serviceUuids": [],
                    "manufacturerDataKeys": []},
                   {"id": "AA:BB:CC:DD:EE:02", "name": "LAB OBD", "rssi": -60, "serviceUuids": [],
                    "manufacturerDataKeys": []}]
        services = [{"uuid": "0000fff0-0000-1000-8000-00805f9b34fb", "handle": 10, "characteristics": [
            {"uuid": "0000fff1-0000-1000-8000-00805f9b34fb", "handle": 11,
             "properties": ["notify"], "maximumWriteSize": None}]}]
        values = [b"AB", b"\x00\xff", b"\x10", b"never printed"]
        scenario = {
            "results": {"scan_ble": {"devices": devices},
                        "connect_ble": {"connected": True, "services": services}},
            "events": {"start_notify": [{"event": "data", "channel": "ble", "data": b64(value)}
                                        for value in values]}}
        found = "found AA:BB:CC:DD:EE:02 LAB OBD\nconnected\n"
        cases = [
            ("by name, short UUIDs", ["--name", "LAB", "--service", "fff0", "--characteristic", "fff1"],
             (0, found + "notification 4142\nnotification 00ff\nnotification 10\n", "")),
            ("by address, full UUIDs", ["--address", "aa:bb:cc:dd:ee:02",
                                        "--service", services[0]["uuid"].upper(),
                                        "--characteristic", "0000FFF1-0000-1000-8000-00805F9B34FB"],
             (0, found + "notification 4142\nnotification 00ff\nnotification 10\n", "")),
            ("a characteristic the service lacks",
             ["--name", "LAB", "--service", "fff0", "--characteristic", "fff2"],
             (1, found, "error: no characteristic fff2 in service fff0\n")),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                path, env, requests = self.stand_in(scenario)
                done = run("ble_notify", "--bridge", path, "--count", "3", *args, env=env)
                self.assertEqual((done.returncode, done.stdout, done.stderr), expected)
                sent = requests()
                self.assertEqual(sent[:2], [("scan_ble", {"timeoutSeconds": 3.0}),
                                            ("connect_ble", {"deviceId": "AA:BB:CC:DD:EE:02"})])
                if expected[0] == 0:
                    uuid = args[-1]
                    self.assertEqual(sent[2:], [("start_notify", {"characteristicUuid": uuid}),
                                                ("stop_notify", {"characteristicUuid": uuid}),
                                                ("disconnect_ble", {})])


if __name__ == "__main__":
    unittest.main()
