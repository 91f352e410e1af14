"""The guest machines the lab boots, each described as data.

A Machine names everything that differs from one guest to another: the qemu
binary and its machine, accelerator and CPU, the memory, the console device
the kernel writes to, the Debian kernel and the modules its initramfs loads,
the emulated devices with the drivers the guest loads for them, and, for a
guest of another architecture than this machine's, the folder of programs
built for it. run.py builds qemu's command line, the initramfs and the
guest's settings from the description alone.
"""

from dataclasses import dataclass, field
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[3]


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
    drivers: tuple = ("xhci_pci", "ftdi_sio")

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
    drivers: tuple  # the guest's driver of the card (it brings can-dev and the controller's driver)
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

    drivers = ()

    def qemu_args(self, socket_dir):
        return []

    def guest_env(self):
        return {}


@dataclass(frozen=True)
class Userland:
    """Programs built for a guest whose architecture differs from this
    machine's: Debian's packages of them unpacked into one folder, with the
    guest's kernel and its modules (scripts/setup --arm64 makes it). The
    guest still shares this machine's root, where the libraries of that
    architecture sit in their multiarch places; these programs come first
    on its PATH, busybox's applets after them, and the kernel's modules are
    seen at /lib/modules."""

    root: Path
    made_by: str  # the command that makes the folder, named when it is missing

    @property
    def busybox(self):
        return self.root / "bin" / "busybox"

    @property
    def applets(self):
        return self.root / "busybox"

    def path(self):
        return ":".join(str(self.root / d) for d in ("sbin", "bin", "usr/sbin", "usr/bin", "busybox"))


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
    userland: Userland = None  # programs of the guest's architecture, when it is not this machine's

    @property
    def usb_serial(self):
        """The USB serial adapter, or None on a machine without one."""
        return next((device for device in self.devices if isinstance(device, UsbSerial)), None)

    @property
    def bluetooth(self):
        return any(isinstance(device, Btvirt) for device in self.devices)

    def guest_drivers(self):
        """The drivers the guest loads as udev would: the control port's,
        then each device's."""
        drivers = ["virtio_console"]
        for device in self.devices:
            drivers += [d for d in device.drivers if d not in drivers]
        return drivers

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
        CanBus(card="kvaser_pci", cards=2, drivers=("kvaser_pci",)),
        Btvirt(),
    ),
)

# An arm64 board: qemu's virt machine with a Cortex-A72 under software
# emulation, Debian's arm64 kernel, the same two Kvaser PCI cards and FTDI
# adapter. That kernel has no hci_vhci, so this guest has no Bluetooth.
ARM64_USERLAND = Userland(root=REPOSITORY / "build" / "arm64-guest", made_by="scripts/setup --arm64")
ARM64 = Machine(
    name="arm64",
    qemu="qemu-system-aarch64",
    qemu_package="qemu-system-arm",
    machine="virt",
    accel="tcg",
    cpu="cortex-a72",
    memory_mib=1024,
    console="ttyAMA0",
    elf_machine=183,  # EM_AARCH64
    kernel=Kernel(package="linux-image-arm64:arm64, unpacked by scripts/setup --arm64",
                  initramfs_modules=("virtio_pci", "9pnet_virtio", "9p"),
                  boot_dir=ARM64_USERLAND.root / "boot", modules_dir=ARM64_USERLAND.root / "lib" / "modules"),
    devices=(
        UsbSerial(),
        CanBus(card="kvaser_pci", cards=2, drivers=("kvaser_pci",)),
    ),
    userland=ARM64_USERLAND,
)

MACHINES = {machine.name: machine for machine in (X86_64, ARM64)}
