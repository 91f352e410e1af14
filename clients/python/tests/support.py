"""What the client's tests share: the bridge under test, pseudo-terminals as serial adapters, and a
stand-in bridge for the examples' tests."""

import json
import os
import select
import sys
import threading
import time
import tty

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
CLIENT = os.path.join(ROOT, "clients", "python")
if CLIENT not in sys.path:
    sys.path.insert(0, CLIENT)

BRIDGE = os.environ.get("BRISOLT_BRIDGE") or os.path.join(ROOT, "build", "default", "src",
                                                          "brisolt_native_io")


def require_bridge():
    if not os.access(BRIDGE, os.X_OK):
        raise RuntimeError("no bridge at {} (build it, or set BRISOLT_BRIDGE)".format(BRIDGE))


class Pty:
    """A pseudo-terminal: the bridge opens ``path``, the test is the adapter on ``master``."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def read_exactly(self, count, timeout=20.0):
        """Reads ``count`` bytes the bridge wrote to the port, or fewer when ``timeout`` passes."""
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                data += os.read(self.master, count - len(data))
        return bytes(data)

    def write_all(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]


class Thread(threading.Thread):
    """A thread whose result or failure the test collects with ``result()``."""

    def __init__(self, target, *args):
        super().__init__(daemon=True)
        self._call = (target, args)
        self._value = None
        self._error = None

    def run(self):
        target, args = self._call
        try:
            self._value = target(*args)
        except BaseException as error:  # handed to the test thread
            self._error = error

    def result(self, timeout=30.0):
        self.join(timeout)
        if self.is_alive():
            raise TimeoutError("helper thread still running")
        if self._error is not None:
            raise self._error
        return self._value


class AdapterPeer:
    """A made-up serial adapter on a pseudo-terminal, answering in a thread.

    Each command that ends in a carriage return gets its reply line (``?``
    for one it does not know), a blank line and the ``>`` prompt; with
    ``echo`` the command comes back first. Commands in ``silent`` get no
    answer at all. ``line_end`` ends each line it sends; ``byte_at_a_time``
    sends the answer one byte per write, so that it reaches the bridge in
    many reads.
    """

    REPLIES = {b"ATI": b"LAB ADAPTER 1.0", b"0100": b"41 00 BE 3F A8 13"}

    def __init__(self, echo=False, line_end=b"\r", byte_at_a_time=False, silent=()):
        self.pty = Pty()
        tty.setraw(self.pty.slave)
        self.path = self.pty.path
        self._echo, self._line_end, self._bytewise = echo, line_end, byte_at_a_time
        self._silent = {c.encode() if isinstance(c, str) else c for c in silent}
        self._stop_read, self._stop_write = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _answer(self, command):
        lines = [command] if self._echo else []
        lines.append(self.REPLIES.get(command, b"?"))
        return b"".join(line + self._line_end for line in lines) + self._line_end + b">"

    def _serve(self):
        pending = b""
        while True:
            ready, _, _ = select.select([self.pty.master, self._stop_read], [], [])
            if self._stop_read in ready:
                return
            try:
                pending += os.read(self.pty.master, 4096)
            except OSError:
                return
            while b"\r" in pending:
                command, pending = pending.split(b"\r", 1)
                if command in self._silent:
                    continue
                answer = self._answer(command)
                for piece in ([answer[i:i + 1] for i in range(len(answer))] if self._bytewise
                              else [answer]):
                    self.pty.write_all(piece)

    def close(self):
        os.write(self._stop_write, b"x")
        self._thread.join(10)
        for fd in (self._stop_read, self._stop_write):
            os.close(fd)
        self.pty.close()


# A stand-in for the bridge, for what this machine cannot give (CAN, BLE):
# it answers each request with the result its scenario holds for the action
# ({} when none), or the failure it holds, then writes the scenario's events
# for that action, and logs every request line. It ends at the end of input.
STAND_IN = r'''#!/usr/bin/python3
import json, os, sys
scenario = json.loads(os.environ["BRISOLT_STAND_IN"])
with open(scenario["log"], "a") as log:
    for line in sys.stdin:
        log.write(line)
        log.flush()
        request = json.loads(line)
        action = request.get("action")
        if action in scenario.get("failures", {}):
            lines = [{"id": request.get("id"), "ok": False, "error": scenario["failures"][action]}]
        else:
            lines = [{"id": request.get("id"), "ok": True,
                      "result": scenario.get("results", {}).get(action, {})}]
        lines += scenario.get("events", {}).get(action, [])
        sys.stdout.write("".join(json.dumps(item) + "\n" for item in lines))
        sys.stdout.flush()
'''


def stand_in_bridge(directory, scenario):
    """Writes the stand-in bridge into ``directory``: its path, and the environment that gives it
    ``scenario``; the requests it read are in ``directory``/requests.log, one JSON object a line."""
    path = os.path.join(directory, "stand_in_bridge")
    with open(path, "w") as program:
        program.write(STAND_IN)
    os.chmod(path, 0o755)
    env = dict(os.environ)
    env["BRISOLT_STAND_IN"] = json.dumps(dict(scenario, log=os.path.join(directory, "requests.log")))
    return path, env


def stand_in_requests(directory):
    """The requests the stand-in bridge read, as (action, fields without id and action)."""
    requests = []
    with open(os.path.join(directory, "requests.log")) as log:
        for line in log:
            fields = json.loads(line)
            fields.pop("id", None)
            requests.append((fields.pop("action"), fields))
    return requests
