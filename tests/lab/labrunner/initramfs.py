"""The guest's initramfs, built per run: the static busybox, guest/init, the
machine's initramfs modules in load order and the guest's settings."""

import re
import shlex
import stat
from pathlib import Path

from .common import LabError
from .kernel import module_bytes, module_load_order

GUEST_DIR = Path(__file__).resolve().parent.parent / "guest"
GUEST_INIT = GUEST_DIR / "init"
GUEST_SESSION = GUEST_DIR / "session.sh"


def static_busybox(machine):
    """The static busybox for the guest's architecture (ELF e_machine):
    this machine's own, or its userland's for another architecture."""
    if machine.userland:
        candidates, remedy = (machine.userland.busybox,), machine.userland.made_by
    else:
        candidates, remedy = (Path("/bin/busybox"), Path("/usr/bin/busybox")), "install busybox-static"
    for path in candidates:
        if path.is_file() and is_static_elf(path, machine.elf_machine):
            return path
    raise LabError(f"no static busybox for the {machine.name} guest found ({remedy})")


def is_static_elf(path, elf_machine):
    """True for a 64-bit little-endian ELF file of the given e_machine
    without a program interpreter."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
            return False
        if int.from_bytes(header[18:20], "little") != elf_machine:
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


def build_initramfs(path, machine, release, settings):
    """Writes the initramfs to path; returns the names of its modules in
    load order. settings become /lab.env, which guest/init sources."""
    busybox = static_busybox(machine)
    modules = module_load_order(machine.kernel, release, machine.kernel.initramfs_modules)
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
