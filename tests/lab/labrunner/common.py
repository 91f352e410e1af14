"""Runner log, the runner's error type and Unix socket connects that give up
once qemu has ended."""

import socket
import sys
import threading
import time

log_lock = threading.Lock()
log_file = None
started = time.monotonic()

# Set once qemu runs: tells whether it still does, and why not.
qemu_failure = None

# While a list, what the run prints is held in it for the end (hold_output).
held = None


def hold_output():
    global held
    held = []


def release_output(first):
    """Prints first(the held lines), then the held lines, and prints as it
    comes from then on."""
    global held
    with log_lock:
        lines, held = held, None
        if lines is not None:
            try:
                head = first(lines)
            except Exception as error:  # the output itself matters more
                head = [f"(no summary: {error!r})"]
            for line in head + lines:
                print(line)
            sys.stdout.flush()


def say(line):
    """One line of the run's output."""
    with log_lock:
        _say(line)


def _say(line):
    if held is not None:
        held.append(line)
    else:
        print(line, flush=True)


def log(text, echo=True):
    """One line to the runner log, and to the output unless echo is off."""
    line = f"[lab {time.monotonic() - started:7.2f}s] {text}"
    with log_lock:
        if echo:
            _say(line)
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
