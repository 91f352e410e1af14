"""One lab run: boots the machine under qemu, serves the guest from the host
side while its tests run, and returns their exit status (1 when the guest
could not run them: boot failure, time limit)."""

import argparse
import ctypes
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from . import common
from .common import LabError, log
from .console import ConsoleFollower
from .control import ControlServer
from .initramfs import GUEST_SESSION, build_initramfs, guest_env
from .kernel import newest_kernel
from .machine import qemu_path
from .qmp import Monitor
from .summary import SECOND_RUN, passed_tests, summary
from .usb_serial import UsbSerialPeer

CONTROL_PORT_NAME = "brisolt.lab.control"
READY_MARK = "brisolt-lab: guest ready"
KEEP_RUNS = 6
TRANSCRIPTS = "BRISOLT_TRANSCRIPTS"
GUEST_TRANSCRIPTS = "transcripts"


def qemu_binary(machine):
    path = shutil.which(machine.qemu)
    if not path:
        raise LabError(f"{machine.qemu} not found (install {machine.qemu_package})")
    return path


def qemu_command(machine, binary, image, initramfs, console, work, socket_dir, cpus, memory):
    """qemu's command line for the machine: the kernel and initramfs, the
    console into a file, the monitor, this machine's root (read-only) and the
    run folder over 9p, the control port, then the machine's devices."""
    virtio = machine.virtio
    command = [
        binary, "-name", "brisolt-lab", "-machine", machine.machine, "-accel", machine.accel, "-cpu", machine.cpu,
        "-smp", str(cpus), "-m", f"{memory}M",
        "-nodefaults", "-no-user-config", "-display", "none", "-nic", "none", "-no-reboot",
        "-kernel", str(image), "-initrd", str(initramfs),
        "-append", machine.kernel_command_line(),
        "-chardev", f"file,id=console,path={qemu_path(console)}", "-serial", "chardev:console",
        "-chardev", f"socket,id=qmp,path={qemu_path(socket_dir / 'qmp.sock')},server=on,wait=off",
        "-mon", "chardev=qmp,mode=control",
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", f"virtio-9p-{virtio},fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", f"local,id=labwork,path={qemu_path(work)},security_model=none,multidevs=remap",
        "-device", f"virtio-9p-{virtio},fsdev=labwork,mount_tag=labwork",
        "-device", f"virtio-serial-{virtio},id=vser",
        "-chardev", f"socket,id=labctl,path={qemu_path(socket_dir / 'control.sock')},server=on,wait=off",
        "-device", f"virtserialport,bus=vser.0,chardev=labctl,name={CONTROL_PORT_NAME}",
    ]
    for device in machine.devices:
        command += device.qemu_args(socket_dir)
    return command


def guest_settings(machine, work, lab_tests, args):
    """The guest's environment (/lab.env): the runner's settings, the
    machine's devices' and then --guest-env. When this runner is asked for
    transcripts of the bridge's lines (BRISOLT_TRANSCRIPTS), the guest writes
    them into the run folder, the one it can write, for collect_transcripts."""
    settings = {
        "LAB_WORK_DIR": work,
        "LAB_SESSION": GUEST_SESSION,
        "LAB_TESTS": lab_tests,
        "LAB_TEST_FILTER": args.gtest_filter or "",
        "LAB_TEST_ARGS": " ".join(args.test_arg or []),
        "BRISOLT_LAB_GUEST": "1",
        "BRISOLT_LAB_CONTROL": CONTROL_PORT_NAME,
    }
    settings["LAB_DRIVERS"] = " ".join(machine.guest_drivers())
    if machine.userland:
        # The guest's own busybox runs the session; its programs come first
        # on the PATH, its kernel's modules are seen at /lib/modules, and
        # the kernel loads protocol modules on demand with its modprobe.
        settings["LAB_BUSYBOX"] = machine.userland.busybox
        settings["LAB_PATH"] = machine.userland.path()
        settings["LAB_MODULES"] = machine.kernel.modules_dir
        settings["LAB_MODPROBE"] = machine.userland.applets / "modprobe"
    if not machine.bluetooth:
        settings["BRISOLT_LAB_BLUETOOTH"] = "0"
    if os.environ.get(TRANSCRIPTS):
        settings[TRANSCRIPTS] = work / GUEST_TRANSCRIPTS
    for device in machine.devices:
        settings.update(device.guest_env())
    for name, value in guest_env(args.guest_env):
        if name in settings:
            raise LabError(f"--guest-env cannot set {name}: the runner sets it")
        settings[name] = value
    return settings


def collect_transcripts(work):
    """Moves the transcripts that the guest wrote into the folder that
    BRISOLT_TRANSCRIPTS names here (a name taken already gets a number)."""
    folder = os.environ.get(TRANSCRIPTS)
    written = work / GUEST_TRANSCRIPTS
    if not folder or not written.is_dir():
        return
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    moved = 0
    for file in sorted(written.glob("*.jsonl")):
        destination = target / file.name
        n = 1
        while destination.exists():
            n += 1
            destination = target / f"{file.stem}.run{n}{file.suffix}"
        shutil.move(file, destination)
        moved += 1
    log(f"{moved} transcripts moved to {target}")


def tests_to_run_again(work):
    """The tests of a failed run that did not pass (failed, or never ended:
    a run can end early), from the list that the guest wrote before the run
    and the console; none when there is no list."""
    listed = work / "lab_tests.list"
    if not listed.is_file():
        return []
    tests, suite = [], None
    for line in listed.read_text(errors="replace").splitlines():
        name = line.split("#", 1)[0].strip()
        if not name or line.startswith("Running main()"):
            continue
        if line.startswith(" "):
            if suite:
                tests.append(suite + name)
        else:
            suite = name
    passed = set(passed_tests((work / "console.log").read_text(errors="replace").splitlines()))
    return [test for test in tests if test not in passed]


def merge_reports(first, second):
    """Makes the second run's report whole: the first run's test cases, with
    those that ran again as they ran the second time (the guest's own report
    of the second run stays beside it, lab_tests.again.xml). The cases that
    the first report lacks (a run that ended early writes none) go into a
    suite of their own."""
    report, again = first / "lab_tests.xml", second / "lab_tests.xml"
    if not report.is_file() or not again.is_file():
        return
    cases = {(case.get("classname"), case.get("name")): case
             for case in ElementTree.parse(again).getroot().iter("testcase")}
    merged = ElementTree.parse(report)
    for suite in merged.getroot().iter("testsuite"):
        for i, case in enumerate(list(suite)):
            key = (case.get("classname"), case.get("name"))
            if case.tag == "testcase" and key in cases:
                suite[i] = cases.pop(key)
    if cases:
        ElementTree.SubElement(merged.getroot(), "testsuite", name="ran again").extend(cases.values())
    shutil.copy(again, second / "lab_tests.again.xml")
    merged.write(again, encoding="UTF-8", xml_declaration=True)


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


def run(args, machine):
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
    common.log_file = open(work / "runner.log", "w")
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
        release, image = newest_kernel(machine.kernel)
        settings = guest_settings(machine, work, lab_tests, args)
        modules = build_initramfs(work / "initramfs.cpio", machine, release, settings)
        log(f"kernel {release}; initramfs with busybox and {len(modules)} modules; run folder {work}")

        console = work / "console.log"
        command = qemu_command(machine, qemu_binary(machine), image, work / "initramfs.cpio", console, work,
                               socket_dir, args.cpus, args.memory)
        (work / "qemu.cmdline").write_text(shlex.join(command) + "\n")
        qemu_log = open(work / "qemu.log", "wb")
        boot_start = time.monotonic()
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=subprocess.STDOUT,
                                preexec_fn=die_with_parent)

        def failure():
            if qemu.poll() is None:
                return None
            return f"qemu ended: {(work / 'qemu.log').read_text(errors='replace').strip()}"

        common.qemu_failure = failure
        monitor = Monitor(socket_dir / "qmp.sock", 10)
        usb = machine.usb_serial
        peer = None
        if usb:
            peer = UsbSerialPeer()
            peer.attach(socket_dir / usb.socket_name(0))
        ControlServer(socket_dir / "control.sock", monitor, peer, socket_dir, usb)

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
                    common.say(line)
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
                common.say(line)
        finished_at = time.monotonic()

        status_file = work / "guest_status"
        if not status_file.is_file():
            raise LabError(f"guest ended without a test result (qemu exit status {qemu.returncode})", early)
        status = int(status_file.read_text().strip() or 1)
        boot = f"{ready_at - boot_start:.1f}" if ready_at else "?"
        log(f"wall time: boot {boot} s, whole run {finished_at - boot_start:.1f} s; logs in {work}")
        common.say(f"brisolt-lab: {'PASSED' if status == 0 else 'FAILED'} (lab tests exit status {status})")
        return status, work
    except LabError as error:
        early = error.args[1] if len(error.args) > 1 else []
        if early:
            common.say("---- last lines of the guest console ----")
            for line in early[-40:]:
                common.say(line)
            common.say("----")
        log(f"logs in {work}")
        common.say(f"brisolt-lab: FAILED ({error.args[0]})")
        return 1, work
    finally:
        if qemu is not None and qemu.poll() is None:
            qemu.terminate()
            try:
                qemu.wait(5)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
        shutil.rmtree(socket_dir, ignore_errors=True)
        collect_transcripts(work)
        (work / "finished").touch()


def parser(machines, default, description):
    arguments = argparse.ArgumentParser(description=description)
    arguments.add_argument("--machine", choices=sorted(machines), default=default,
                           help=f"the guest machine (default {default})")
    arguments.add_argument("--lab-tests", required=True, help="the lab test binary, run inside the guest")
    arguments.add_argument("--work-root", required=True, help="folder that receives one run folder per run")
    arguments.add_argument("--timeout", type=float, default=900, help="seconds before qemu is stopped")
    arguments.add_argument("--boot-timeout", type=float, default=240, help="seconds allowed for the guest to boot")
    arguments.add_argument("--memory", type=int, help="guest memory in MiB (default: the machine's)")
    arguments.add_argument("--cpus", type=int, default=min(2, os.cpu_count() or 1))
    arguments.add_argument("--gtest-filter", help="passed to the lab tests as --gtest_filter")
    arguments.add_argument("--test-arg", action="append", help="another argument for the lab tests (no blanks)")
    arguments.add_argument("--summary-first", action="store_true",
                           help="hold the output to the end and print what failed before it")
    arguments.add_argument("--run-again", action="store_true",
                           help="after a failed run, run the tests that did not pass once more in a fresh guest")
    arguments.add_argument("--guest-env", action="append", metavar="NAME=VALUE",
                           help="a variable of the guest's environment, seen by the lab tests (repeatable)")
    return arguments


def main(machines, default, description):
    """Parses the command line and runs the lab on the chosen machine;
    exits with the run's status."""
    args = parser(machines, default, description).parse_args()
    machine = machines[args.machine]
    if args.memory is None:
        args.memory = machine.memory_mib

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    if args.summary_first:
        common.hold_output()
    try:
        status, work = run(args, machine)
        again = tests_to_run_again(work) if status != 0 and args.run_again else []
        if again:
            first = status
            common.say(f"{SECOND_RUN}, in a fresh guest, of the {len(again)} tests that the first did not pass: "
                       f"{', '.join(again)}")
            args.gtest_filter = ":".join(again)
            status, again_work = run(args, machine)
            merge_reports(work, again_work)
            common.say(f"brisolt-lab: {'PASSED' if status == 0 else 'FAILED'} on a second run of the "
                       f"{len(again)} tests that the first run did not pass (the first: exit status {first})")
    except SystemExit as stopped:
        common.say(f"brisolt-lab: FAILED (stopped, exit status {stopped.code})")
        raise
    finally:
        common.release_output(summary)
    sys.exit(status)
