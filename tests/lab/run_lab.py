#!/usr/bin/env python3
"""Runs the lab tests inside a throw-away Linux guest.

The newest Debian kernel installed on this machine is booted under qemu with
software emulation. Its initramfs is built here, per run, from the static
busybox and the kernel's own virtio and 9p modules; it mounts this machine's
root file system read-only over 9p, gives the guest its own /dev, /proc,
/sys, /run and /var/lib/bluetooth, mounts the run folder writable at its own
path, and switches into the shared root, where tests/lab/guest/session.sh
runs the lab test binary as root and powers the guest off.

The guest also gets two emulated CAN controller cards (Kvaser PCI, an SJA1000
each) on one qemu CAN bus, which its kvaser_pci driver makes can0 and can1.

While the guest runs, this script is the peer on the host side: it holds the
data side of the emulated USB serial adapter and answers line commands that
the guest tests send over a virtio-serial port (see ControlServer).

The exit status is the lab tests' own; 1 when the guest could not run them
(boot failure, time limit). Console, runner log and test report are kept in
the run folder under --work-root.
"""

import argparse
import ctypes
import fcntl
import gzip
import json
import lzma
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
GUEST_INIT = HERE / "guest" / "init"
GUEST_SESSION = HERE / "guest" / "session.sh"

CONTROL_PORT_NAME = "brisolt.lab.control"
USB_DEVICE_ID = "labserial"
USB_SERIAL_NUMBER = "BRISOLTLAB0001"
READY_MARK = "brisolt-lab: guest ready"
# Two emulated SJA1000 controller cards (Kvaser PCI) on one qemu CAN bus: the
# guest's kvaser_pci driver makes them can0 and can1, which hear each other.
CAN_BUS_ID = "labcanbus0"
CAN_CARDS = 2
INITRAMFS_MODULES = ["virtio_pci", "9pnet_virtio", "9p"]
KEEP_RUNS = 6

log_lock = threading.Lock()
log_file = None
started = time.monotonic()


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


# --------------------------------------------------------------------------
# Kernel, modules and initramfs


def version_key(release):
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.findall(r"\d+|[^\d]+", release)]


def newest_kernel():
    """The newest /boot/vmlinuz-* that has its modules installed."""
    found = []
    for image in Path("/boot").glob("vmlinuz-*"):
        release = image.name[len("vmlinuz-"):]
        if (Path("/lib/modules") / release / "modules.dep").is_file():
            found.append(release)
    if not found:
        raise LabError("no kernel in /boot with modules in /lib/modules (install linux-image-amd64)")
    release = max(found, key=version_key)
    image = Path("/boot") / f"vmlinuz-{release}"
    if not os.access(image, os.R_OK):
        raise LabError(f"{image} is not readable by this user")
    return release, image


def module_load_order(release, names):
    """Module files to load, dependencies first, from modules.dep."""
    base = Path("/lib/modules") / release
    deps = {}
    by_name = {}
    for line in (base / "modules.dep").read_text().splitlines():
        if ":" not in line:
            continue
        module, rest = line.split(":", 1)
        deps[module] = rest.split()
        stem = Path(module).name.split(".ko")[0].replace("-", "_")
        by_name[stem] = module
    builtin = set()
    builtin_list = base / "modules.builtin"
    if builtin_list.is_file():
        for line in builtin_list.read_text().splitlines():
            builtin.add(Path(line).name.split(".ko")[0].replace("-", "_"))

    order = []

    def visit(module):
        if module in order:
            return
        for dep in reversed(deps.get(module, [])):
            visit(dep)
        order.append(module)

    for name in names:
        key = name.replace("-", "_")
        if key in by_name:
            visit(by_name[key])
        elif key not in builtin:
            raise LabError(f"kernel module {name} not found for {release}")
    return [base / module for module in order]


def module_bytes(path):
    data = path.read_bytes()
    if path.name.endswith(".ko.xz"):
        return lzma.decompress(data)
    if path.name.endswith(".ko.gz"):
        return gzip.decompress(data)
    if path.name.endswith(".ko.zst"):
        return subprocess.run(["zstd", "-dc", str(path)], check=True, stdout=subprocess.PIPE).stdout
    return data


def static_busybox():
    for candidate in ("/bin/busybox", "/usr/bin/busybox"):
        path = Path(candidate)
        if path.is_file() and is_static_elf(path):
            return path
    raise LabError("no static busybox found (install busybox-static)")


def is_static_elf(path):
    """True for an ELF file without a program interpreter."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            return False
        phoff = int.from_bytes(header[32:40], "little")
        phentsize = int.from_bytes(header[54:56], "little")
        phnum = int.from_bytes(header[56:58], "little")
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    for i in range(phnum):
        if int.from_bytes(table[i * phentsize:i * phentsize + 4], "little") == 3:  # PT_INTERP
            return False
    return True


class Cpio:
    """Writer of the "newc" archive format that the kernel unpacks."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.inode = 1

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = [self.inode, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                  len(name_bytes), 0]
        self.inode += 1
        header = b"070701" + b"".join(b"%08X" % value for value in fields)
        self.file.write(header + name_bytes)
        self.file.write(b"\0" * (-(len(header) + len(name_bytes)) % 4))
        self.file.write(data)
        self.file.write(b"\0" * (-len(data) % 4))

    def directory(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file_entry(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def char_device(self, name, major, minor):
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.file.close()


def guest_env(pairs):
    """The NAME=VALUE pairs of --guest-env as (name, value), names checked."""
    out = []
    for pair in pairs or []:
        name, sep, value = pair.partition("=")
        if not sep or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise LabError(f"--guest-env wants NAME=VALUE, not {pair!r}")
        out.append((name, value))
    return out


def build_initramfs(path, release, settings):
    busybox = static_busybox()
    modules = module_load_order(release, INITRAMFS_MODULES)
    archive = Cpio(path)
    for directory in ("bin", "dev", "proc", "sys", "newroot", "lib", "lib/modules"):
        archive.directory(directory)
    archive.char_device("dev/console", 5, 1)
    archive.file_entry("bin/busybox", busybox.read_bytes(), 0o755)
    archive.file_entry("init", GUEST_INIT.read_bytes(), 0o755)
    names = []
    for module in modules:
        name = module.name.split(".ko")[0] + ".ko"
        archive.file_entry(f"lib/modules/{name}", module_bytes(module))
        names.append(name)
    archive.file_entry("lib/modules/order", ("\n".join(names) + "\n").encode())
    env = "".join(f"export {key}={shlex.quote(str(value))}\n" for key, value in settings.items())
    archive.file_entry("lab.env", env.encode())
    archive.close()
    return names


# --------------------------------------------------------------------------
# qemu monitor (QMP)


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


# Set once qemu runs: tells whether it still does, and why not.
qemu_failure = None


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


# --------------------------------------------------------------------------
# Host side of the emulated USB serial adapter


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
    Failures answer "ERR <text>".
    """

    def __init__(self, path, monitor, peer, socket_dir):
        self.sock = connect_unix(path, 10)
        self.monitor = monitor
        self.peer = peer
        self.socket_dir = socket_dir
        self.plugged = True
        self.chardev = "usbser0"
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
                self.monitor.execute("device_del", {"id": USB_DEVICE_ID})
                self.monitor.wait_event("DEVICE_DELETED", USB_DEVICE_ID)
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
        path = self.socket_dir / f"usbserial{generation}.sock"
        chardev = f"usbser{generation}"
        self.monitor.execute("chardev-remove", {"id": self.chardev})
        self.monitor.execute("chardev-add", {"id": chardev, "backend": {"type": "socket", "data": {
            "addr": {"type": "unix", "data": {"path": str(path)}}, "server": True, "wait": False}}})
        self.chardev = chardev
        self.peer.attach(path)
        self.monitor.execute("device_add", {"driver": "usb-serial", "id": USB_DEVICE_ID, "bus": "xhci.0",
                                            "chardev": chardev, "serial": USB_SERIAL_NUMBER,
                                            "always-plugged": True})
        self.plugged = True


# --------------------------------------------------------------------------
# The run


def qemu_binary():
    path = shutil.which("qemu-system-x86_64")
    if not path:
        raise LabError("qemu-system-x86_64 not found (install qemu-system-x86)")
    return path


def die_with_parent():
    """In the qemu child: killed when the runner goes, however it goes."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    os.setsid()


def prune_old_runs(work_root, current):
    runs = sorted((p for p in work_root.glob("run-*") if p.is_dir() and p != current and (p / "finished").exists()),
                  key=lambda p: p.stat().st_mtime)
    for old in runs[:max(0, len(runs) - KEEP_RUNS + 1)]:
        shutil.rmtree(old, ignore_errors=True)


def remove_stale_socket_dirs():
    """Socket folders of runs that were killed outright (their qemu went
    with them); a folder whose owner still runs is left alone."""
    for folder in Path(tempfile.gettempdir()).glob("brisolt-lab-*"):
        try:
            owner = int((folder / "owner").read_text())
            os.kill(owner, 0)
        except ProcessLookupError:
            shutil.rmtree(folder, ignore_errors=True)
        except (OSError, ValueError):
            pass


class ConsoleFollower:
    """Reads the guest console file as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.partial + data
        *lines, self.partial = data.split(b"\n")
        return [line.decode("utf-8", "replace").rstrip("\r") for line in lines]


def run(args):
    global log_file, qemu_failure
    work_root = Path(args.work_root).resolve()
    work_root.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=time.strftime("run-%Y%m%d-%H%M%S-"), dir=work_root))
    latest = work_root / "latest"
    try:
        temporary = work_root / f".latest-{os.getpid()}"
        temporary.unlink(missing_ok=True)
        temporary.symlink_to(work.name)
        os.replace(temporary, latest)
    except OSError:
        pass
    log_file = open(work / "runner.log", "w")
    prune_old_runs(work_root, work)
    # Unix socket paths are short; the build tree may be deep.
    remove_stale_socket_dirs()
    socket_dir = Path(tempfile.mkdtemp(prefix="brisolt-lab-"))
    (socket_dir / "owner").write_text(str(os.getpid()))
    qemu = None
    try:
        lab_tests = Path(args.lab_tests).resolve()
        if not os.access(lab_tests, os.X_OK):
            raise LabError(f"lab test binary {lab_tests} is missing")
        release, image = newest_kernel()
        settings = {
            "LAB_WORK_DIR": work,
            "LAB_SESSION": GUEST_SESSION,
            "LAB_TESTS": lab_tests,
            "LAB_TEST_FILTER": args.gtest_filter or "",
            "LAB_TEST_ARGS": " ".join(args.test_arg or []),
            "BRISOLT_LAB_GUEST": "1",
            "BRISOLT_LAB_CONTROL": CONTROL_PORT_NAME,
            "BRISOLT_LAB_USB_SERIAL": USB_SERIAL_NUMBER,
        }
        for name, value in guest_env(args.guest_env):
            if name in settings:
                raise LabError(f"--guest-env cannot set {name}: the runner sets it")
            settings[name] = value
        modules = build_initramfs(work / "initramfs.cpio", release, settings)
        log(f"kernel {release}; initramfs with busybox and {len(modules)} modules; run folder {work}")

        console = work / "console.log"

        def opt(path):  # a path inside a qemu option list, where "," is doubled
            return str(path).replace(",", ",,")

        command = [
            qemu_binary(), "-name", "brisolt-lab", "-machine", "pc", "-accel", "tcg", "-cpu", "max",
            "-smp", str(args.cpus), "-m", f"{args.memory}M",
            "-nodefaults", "-no-user-config", "-display", "none", "-nic", "none", "-no-reboot",
            "-kernel", str(image), "-initrd", str(work / "initramfs.cpio"),
            "-append", "console=ttyS0 panic=1 quiet loglevel=4 rdinit=/init",
            "-chardev", f"file,id=console,path={opt(console)}", "-serial", "chardev:console",
            "-chardev", f"socket,id=qmp,path={opt(socket_dir / 'qmp.sock')},server=on,wait=off",
            "-mon", "chardev=qmp,mode=control",
            "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
            "-fsdev", f"local,id=labwork,path={opt(work)},security_model=none,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=labwork,mount_tag=labwork",
            "-device", "virtio-serial-pci,id=vser",
            "-chardev", f"socket,id=labctl,path={opt(socket_dir / 'control.sock')},server=on,wait=off",
            "-device", f"virtserialport,bus=vser.0,chardev=labctl,name={CONTROL_PORT_NAME}",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"socket,id=usbser0,path={opt(socket_dir / 'usbserial0.sock')},server=on,wait=off",
            "-device", f"usb-serial,id={USB_DEVICE_ID},bus=xhci.0,chardev=usbser0,serial={USB_SERIAL_NUMBER},"
                       "always-plugged=on",
            "-object", f"can-bus,id={CAN_BUS_ID}",
        ]
        for card in range(CAN_CARDS):
            command += ["-device", f"kvaser_pci,id=labcan{card},canbus={CAN_BUS_ID}"]
        (work / "qemu.cmdline").write_text(shlex.join(command) + "\n")
        qemu_log = open(work / "qemu.log", "wb")
        boot_start = time.monotonic()
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=subprocess.STDOUT,
                                preexec_fn=die_with_parent)
        def failure():
            if qemu.poll() is None:
                return None
            return f"qemu ended: {(work / 'qemu.log').read_text(errors='replace').strip()}"

        qemu_failure = failure
        monitor = Monitor(socket_dir / "qmp.sock", 10)
        peer = UsbSerialPeer()
        peer.attach(socket_dir / "usbserial0.sock")
        ControlServer(socket_dir / "control.sock", monitor, peer, socket_dir)

        follower = ConsoleFollower(console)
        deadline = boot_start + args.timeout
        ready_at = None
        early = []
        while qemu.poll() is None:
            for line in follower.new_lines():
                if ready_at is None:
                    early.append(line)
                    if READY_MARK in line:
                        ready_at = time.monotonic()
                        log(f"guest booted in {ready_at - boot_start:.1f} s: {line.strip()}")
                else:
                    print(line, flush=True)
            now = time.monotonic()
            if ready_at is None and now > boot_start + args.boot_timeout:
                raise LabError(f"guest did not boot within {args.boot_timeout} s", early)
            if now > deadline:
                raise LabError(f"time limit of {args.timeout} s reached", early)
            time.sleep(0.1)
        for line in follower.new_lines():
            if ready_at is None:
                early.append(line)
            else:
                print(line, flush=True)
        finished_at = time.monotonic()

        status_file = work / "guest_status"
        if not status_file.is_file():
            raise LabError(f"guest ended without a test result (qemu exit status {qemu.returncode})", early)
        status = int(status_file.read_text().strip() or 1)
        boot = f"{ready_at - boot_start:.1f}" if ready_at else "?"
        log(f"wall time: boot {boot} s, whole run {finished_at - boot_start:.1f} s; logs in {work}")
        print(f"brisolt-lab: {'PASSED' if status == 0 else 'FAILED'} (lab tests exit status {status})", flush=True)
        return status
    except LabError as error:
        early = error.args[1] if len(error.args) > 1 else []
        if early:
            print("---- last lines of the guest console ----")
            for line in early[-40:]:
                print(line)
            print("----")
        log(f"logs in {work}")
        print(f"brisolt-lab: FAILED ({error.args[0]})", flush=True)
        return 1
    finally:
        if qemu is not None and qemu.poll() is None:
            qemu.terminate()
            try:
                qemu.wait(5)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
        shutil.rmtree(socket_dir, ignore_errors=True)
        (work / "finished").touch()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lab-tests", required=True, help="the lab test binary, run inside the guest")
    parser.add_argument("--work-root", required=True, help="folder that receives one run folder per run")
    parser.add_argument("--timeout", type=float, default=900, help="seconds before qemu is stopped")
    parser.add_argument("--boot-timeout", type=float, default=240, help="seconds allowed for the guest to boot")
    parser.add_argument("--memory", type=int, default=1536, help="guest memory in MiB")
    parser.add_argument("--cpus", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--gtest-filter", help="passed to the lab tests as --gtest_filter")
    parser.add_argument("--test-arg", action="append", help="another argument for the lab tests (no blanks)")
    parser.add_argument("--guest-env", action="append", metavar="NAME=VALUE",
                        help="a variable of the guest's environment, seen by the lab tests (repeatable)")
    args = parser.parse_args()

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    sys.exit(run(args))


if __name__ == "__main__":
    main()
