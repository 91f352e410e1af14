"""Runner log, the runner's error type and Unix socket connects that give up
once qemu has ended."""

import socket
import threading
import time

log_lock = threading.Lock()
log_file = None
started = time.monotonic()

# Set once qemu runs: tells whether it still does, and why not.
qemu_failure = None


def log(text, echo=True):
    """One line to the runner log, and to standard output unless echo is off."""
    line = f"[lab {time.monotonic() - started:7.2f}s] {text}"
    with log_lock:
        if echo:
            print(line, flush=True)
        if log_file:
            log_file.write(line + "\n")
            log_file.flush()


class LabError(Exception):
    pass


def connect_unix(path, timeout):
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(str(path))
            return sock
        except OSError:
            sock.close()
            reason = qemu_failure() if qemu_failure else None
            if reason:
                raise LabError(reason)
            if time.monotonic() > deadline:
                raise LabError(f"cannot connect to {path}")
            time.sleep(0.05)
