"""qemu's monitor (QMP): commands and the events that arrive between them."""

import json
import socket
import threading
import time

from .common import LabError, connect_unix


class Monitor:
    def __init__(self, path, timeout):
        self.sock = connect_unix(path, timeout)
        self.reader = self.sock.makefile("rb")
        self.events = []
        self.lock = threading.Lock()
        self._read_message(timeout)  # greeting
        self.execute("qmp_capabilities")

    def _read_message(self, timeout):
        self.sock.settimeout(timeout)
        line = self.reader.readline()
        if not line:
            raise LabError("qemu monitor closed")
        return json.loads(line)

    def execute(self, command, arguments=None, timeout=10):
        with self.lock:
            message = {"execute": command}
            if arguments is not None:
                message["arguments"] = arguments
            self.sock.sendall(json.dumps(message).encode() + b"\n")
            deadline = time.monotonic() + timeout
            while True:
                reply = self._read_message(max(0.1, deadline - time.monotonic()))
                if "event" in reply:
                    self.events.append(reply)
                    continue
                if "error" in reply:
                    raise LabError(f"{command}: {reply['error'].get('desc', reply['error'])}")
                return reply.get("return")

    def wait_event(self, name, device, timeout=10):
        with self.lock:
            deadline = time.monotonic() + timeout
            while True:
                for event in self.events:
                    if event.get("event") == name and event.get("data", {}).get("device") == device:
                        self.events.remove(event)
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise LabError(f"no {name} event for {device}")
                try:
                    self.events.append(self._read_message(left))
                except socket.timeout:
                    pass

    def close(self):
        self.sock.close()
