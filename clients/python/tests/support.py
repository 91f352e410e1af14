"""What the client's tests share: the bridge under test and pseudo-terminals as serial adapters."""

import os
import select
import sys
import threading
import time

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
