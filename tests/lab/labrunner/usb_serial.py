"""Host side of the emulated USB serial adapter."""

import fcntl
import socket
import struct
import threading
import time

from .common import connect_unix


class UsbSerialPeer:
    """Holds the data socket of the adapter and buffers what the guest sent."""

    def __init__(self):
        self.sock = None
        self.received = bytearray()
        self.changed = threading.Condition()
        self.generation = 0

    def attach(self, path):
        old = self.sock
        self.sock = connect_unix(path, 10)
        self.sock.settimeout(10)  # bounds sends; the reader just waits again
        self.generation += 1
        if old:
            old.close()
        threading.Thread(target=self._read, args=(self.sock,), daemon=True).start()

    def _read(self, sock):
        while True:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            with self.changed:
                if sock is self.sock:
                    self.received += data
                    self.changed.notify_all()

    def send(self, data):
        self.sock.sendall(data)

    def unread(self):
        """Bytes sent that qemu has not taken from the socket yet."""
        return struct.unpack("i", fcntl.ioctl(self.sock.fileno(), 0x5411, b"\0" * 4))[0]  # SIOCOUTQ

    def settle(self, timeout=10):
        """Waits until qemu has taken everything sent; false on time-out."""
        deadline = time.monotonic() + timeout
        while self.unread() > 0:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.005)
        return True

    def start_stream(self, chunk):
        """Sends `chunk` over and over, paced so that little waits in the
        socket, until stop_stream()."""
        self.stop_stream()
        self.streamed = 0
        self.streaming = threading.Event()
        self.streaming.set()

        def pump():
            offset = 0
            while self.streaming.is_set():
                if self.unread() < 512:
                    piece = (chunk[offset:] + chunk * 2)[:256]
                    try:
                        self.sock.sendall(piece)
                    except OSError:
                        return
                    self.streamed += len(piece)
                    offset = (offset + len(piece)) % len(chunk)
                time.sleep(0.002)

        self.pump = threading.Thread(target=pump, daemon=True)
        self.pump.start()

    def stop_stream(self):
        """Stops the stream; returns how many bytes it sent."""
        if getattr(self, "pump", None) is None:
            return 0
        self.streaming.clear()
        self.pump.join()
        self.pump = None
        return self.streamed

    def take(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
            data = bytes(self.received[:count])
            del self.received[:count]
            return data

    def drain(self):
        with self.changed:
            count = len(self.received)
            self.received.clear()
            return count
