"""The guest tests' control channel: line commands over a virtio-serial port."""

import threading

from .common import LabError, connect_unix, log

SERIAL_COMMANDS = {"SEND", "STREAM", "EXPECT", "DRAIN", "UNPLUG", "PLUG"}


class ControlServer:
    """Answers the guest tests' line commands, one reply line per command:

      PING                  -> OK
      SEND <hex>            -> OK           bytes to the guest through the adapter
      STREAM <hex>          -> OK           sends the bytes over and over until UNPLUG
      EXPECT <n> <ms>       -> GOT <hex>    up to n bytes the guest sent, waiting up to ms
      DRAIN                 -> OK <n>       forgets what the guest sent so far
      UNPLUG                -> OK <n>       ends a stream (n bytes sent), waits until qemu
                                            has taken them, removes the adapter (device_del)
      PLUG                  -> OK           adds it again, on a fresh data socket
    Failures answer "ERR <text>", and so does every adapter command on a
    machine without a USB serial adapter (usb and peer None).
    """

    def __init__(self, path, monitor, peer, socket_dir, usb):
        self.sock = connect_unix(path, 10)
        self.monitor = monitor
        self.peer = peer
        self.socket_dir = socket_dir
        self.usb = usb
        self.plugged = True
        self.chardev = usb.chardev(0) if usb else None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        reader = self.sock.makefile("rb")
        while True:
            try:
                line = reader.readline()
            except OSError:
                return
            if not line:
                return
            text = line.decode("ascii", "replace").strip()
            if not text:
                continue
            try:
                reply = self._handle(text)
            except Exception as error:  # reported to the guest, the run goes on
                reply = f"ERR {error}"
            log(f"control: {text[:60]}{'...' if len(text) > 60 else ''} -> {reply[:60]}", echo=False)
            try:
                self.sock.sendall(reply.encode() + b"\n")
            except OSError:
                return

    def _handle(self, text):
        command, _, rest = text.partition(" ")
        if command == "PING":
            return "OK"
        if command in SERIAL_COMMANDS and self.usb is None:
            raise LabError("this machine has no USB serial adapter")
        if command == "SEND":
            self.peer.send(bytes.fromhex(rest))
            return "OK"
        if command == "STREAM":
            chunk = bytes.fromhex(rest)
            if not chunk:
                raise ValueError("STREAM needs bytes")
            self.peer.start_stream(chunk)
            return "OK"
        if command == "EXPECT":
            count, timeout_ms = (int(part) for part in rest.split())
            if not 0 <= count <= 1 << 20 or not 0 <= timeout_ms <= 60000:
                raise ValueError("EXPECT bounds")
            return "GOT " + self.peer.take(count, timeout_ms / 1000).hex()
        if command == "DRAIN":
            return f"OK {self.peer.drain()}"
        if command == "UNPLUG":
            streamed = self.peer.stop_stream()
            if self.plugged:
                # qemu's adapter must not be removed while its socket still
                # holds bytes for it: qemu 7.2 then reads them into the removed
                # device and crashes. Bytes inside the guest are still in flight.
                if not self.peer.settle():
                    raise LabError("qemu did not take the pending adapter bytes")
                self.monitor.execute("device_del", {"id": self.usb.device_id})
                self.monitor.wait_event("DEVICE_DELETED", self.usb.device_id)
                self.plugged = False
            return f"OK {streamed}"
        if command == "PLUG":
            if not self.plugged:
                self._plug()
            return "OK"
        raise ValueError(f"unknown command {command}")

    def _plug(self):
        # A fresh chardev drops whatever was still on its way to the removed
        # adapter, so nothing stale reaches the next one.
        generation = self.peer.generation
        path = self.socket_dir / self.usb.socket_name(generation)
        chardev = self.usb.chardev(generation)
        self.monitor.execute("chardev-remove", {"id": self.chardev})
        self.monitor.execute("chardev-add", {"id": chardev, "backend": {"type": "socket", "data": {
            "addr": {"type": "unix", "data": {"path": str(path)}}, "server": True, "wait": False}}})
        self.chardev = chardev
        self.peer.attach(path)
        self.monitor.execute("device_add", self.usb.hotplug_arguments(chardev))
        self.plugged = True
