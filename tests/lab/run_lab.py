#!/usr/bin/env python3
"""Runs the lab tests inside a throw-away Linux guest.

The newest Debian kernel installed on this machine is booted under qemu with
software emulation. Its initramfs is built here, per run, from the static
busybox and the kernel's own virtio and 9p modules; it mounts this machine's
root file system read-only over 9p, gives the guest its own /dev, /proc,
/sys, /run and /var/lib/bluetooth, mounts the run folder writable at its own
path, and switches into the shared root, where tests/lab/guest/session.sh
runs the lab test binary as root and powers the guest off.

The guest machines are described in labrunner/machine.py and chosen with
--machine: x86_64 (the default) is a PC with two emulated CAN controller
cards on one qemu CAN bus, which its kvaser_pci driver makes can0 and can1,
an emulated USB serial adapter and Bluetooth from btvirt; arm64 is qemu's
virt board with the same cards and adapter, Debian's arm64 kernel and the
arm64 programs that scripts/setup --arm64 unpacks, and no Bluetooth. The
run itself is labrunner/run.py.

While the guest runs, this script is the peer on the host side: it holds the
data side of the emulated USB serial adapter and answers line commands that
the guest tests send over a virtio-serial port (labrunner/control.py).

The exit status is the lab tests' own; 1 when the guest could not run them
(boot failure, time limit). Console, runner log and test report are kept in
the run folder under --work-root.
"""

import sys

# The source tree stays free of compiled files.
sys.dont_write_bytecode = True

from labrunner.machine import MACHINES, X86_64  # noqa: E402
from labrunner.run import main  # noqa: E402

if __name__ == "__main__":
    main(MACHINES, X86_64.name, __doc__.splitlines()[0])
