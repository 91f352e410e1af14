"""The guest's kernel and the module files to load, dependencies first."""

import gzip
import lzma
import os
import re
import subprocess
from pathlib import Path

from .common import LabError


def version_key(release):
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.findall(r"\d+|[^\d]+", release)]


def newest_kernel(kernel):
    """The newest image of the machine's Kernel that has its modules
    installed: (release, image path)."""
    found = []
    for image in Path(kernel.boot_dir).glob(f"{kernel.image_prefix}*"):
        release = image.name[len(kernel.image_prefix):]
        if (Path(kernel.modules_dir) / release / "modules.dep").is_file():
            found.append(release)
    if not found:
        raise LabError(f"no kernel in {kernel.boot_dir} with modules in {kernel.modules_dir} "
                       f"(install {kernel.package})")
    release = max(found, key=version_key)
    image = Path(kernel.boot_dir) / f"{kernel.image_prefix}{release}"
    if not os.access(image, os.R_OK):
        raise LabError(f"{image} is not readable by this user")
    return release, image


def module_load_order(kernel, release, names):
    """Module files to load, dependencies first, from modules.dep. Modules
    built into the kernel are left out."""
    base = Path(kernel.modules_dir) / release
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
    """A module file's contents, decompressed as insmod wants them."""
    data = path.read_bytes()
    if path.name.endswith(".ko.xz"):
        return lzma.decompress(data)
    if path.name.endswith(".ko.gz"):
        return gzip.decompress(data)
    if path.name.endswith(".ko.zst"):
        return subprocess.run(["zstd", "-dc", str(path)], check=True, stdout=subprocess.PIPE).stdout
    return data
