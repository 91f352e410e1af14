"""The guest machines the lab boots, each described as data.

A Machine names everything that differs from one guest to another: the qemu
binary and its machine, accelerator and CPU, the memory, the console device
the kernel writes to, the Debian kernel and the modules its initramfs loads,
and the emulated devices. run.py builds qemu's command line, the initramfs
and the guest's settings from the description alone.
"""

from dataclasses import dataclass, field
from pathlib import Path


def qemu_path(path):
    """A path inside a qemu option list, where "," is doubled."""
    return str(path).replace(",", ",,")


@dataclass(frozen=True)
class Kernel:
    """A Debian kernel installed on this machine: the newest image under
    boot_dir whose modules are under modules_dir."""

    package: str  # the Debian package that installs it, named when none is found
    initramfs_modules: tuple  # loaded by the initramfs, dependencies resolved from modules.dep
    boot_dir: Path = Path("/boot")
    modules_dir: Path = Path("/lib/modules")
    image_prefix: str = "vmlinuz-"


@dataclass(frozen=True)
class UsbSerial:
    """qemu's FTDI adapter on a USB host controller; the runner holds the
    data side of its socket and can remove and add it again (control.py)."""

    controller: str = "qemu-xhci"
    controller_id: str = "xhci"
    device: str = "usb-serial"
    device_id: str = "labserial"
    serial_number: str = "BRISOLTLAB0001"

    @property
    def bus(self):
        return f"{self.controller_id}.0"

    @staticmethod
    def chardev(generation):
        return f"usbser{generation}"

    @staticmethod
    def socket_name(generation):
        return f"usbserial{generation}.sock"

    def qemu_args(self, socket_dir):
        chardev = self.chardev(0)
        return [
            "-device", f"{self.controller},id={self.controller_id}",
            "-chardev", f"socket,id={chardev},path={qemu_path(socket_dir / self.socket_name(0))},server=on,wait=off",
            "-device", f"{self.device},id={self.device_id},bus={self.bus},chardev={chardev},"
                       f"serial={self.serial_number},always-plugged=on",
        ]

    def hotplug_arguments(self, chardev):
        """device_add's arguments for the adapter on the given chardev."""
        return {"driver": self.device, "id": self.device_id, "bus": self.bus, "chardev": chardev,
                "serial": self.serial_number, "always-plugged": True}

    def guest_env(self):
        # The guest tests find the adapter by this serial number.
        return {"BRISOLT_LAB_USB_SERIAL": self.serial_number}


@dataclass(frozen=True)
class CanBus:
    """Emulated CAN controller cards on one qemu CAN bus, where they hear
    each other; the guest's driver numbers them can0, can1, ..."""

    card: str  # qemu's device model of the card
    cards: int
    bus_id: str = "labcanbus0"

    def qemu_args(self, socket_dir):
        args = ["-object", f"can-bus,id={self.bus_id}"]
        for card in range(self.cards):
            args += ["-device", f"{self.card},id=labcan{card},canbus={self.bus_id}"]
        return args

    def guest_env(self):
        return {}


@dataclass(frozen=True)
class Btvirt:
    """Bluetooth LE from emulated controllers that the guest tests start
    themselves (btvirt over hci_vhci): nothing on qemu's command line."""

    def qemu_args(self, socket_dir):
        return []

    def guest_env(self):
        return {}


@dataclass(frozen=True)
class Machine:
    name: str
    qemu: str  # the qemu binary, looked up on PATH
    qemu_package: str  # the Debian package that installs it, named when it is missing
    machine: str  # -machine
    accel: str  # -accel
    cpu: str  # -cpu
    memory_mib: int  # the default of --memory
    console: str  # the kernel's console device, on qemu's first serial port
    elf_machine: int  # e_machine of the guest's programs: the static busybox must match it
    kernel: Kernel
    devices: tuple = field(default_factory=tuple)
    virtio: str = "pci"  # transport of the virtio devices (9p shares, control port): virtio-9p-<virtio>

    @property
    def usb_serial(self):
        """The USB serial adapter, or None on a machine without one."""
        return next((device for device in self.devices if isinstance(device, UsbSerial)), None)

    @property
    def bluetooth(self):
        return any(isinstance(device, Btvirt) for device in self.devices)

    def kernel_command_line(self):
        return f"console={self.console} panic=1 quiet loglevel=4 rdinit=/init"


# The PC that the lab has always booted: software emulation (no KVM needed),
# two Kvaser PCI cards (an SJA1000 each) for can0 and can1, the FTDI adapter
# on qemu-xhci, and btvirt in the guest.
X86_64 = Machine(
    name="x86_64",
    qemu="qemu-system-x86_64",
    qemu_package="qemu-system-x86",
    machine="pc",
    accel="tcg",
    cpu="max",
    memory_mib=1536,
    console="ttyS0",
    elf_machine=62,  # EM_X86_64
    kernel=Kernel(package="linux-image-amd64", initramfs_modules=("virtio_pci", "9pnet_virtio", "9p")),
    devices=(
        UsbSerial(),
        CanBus(card="kvaser_pci", cards=2),
        Btvirt(),
    ),
)
