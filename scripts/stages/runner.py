"""The test command's runner: a table of stages, each a bash command, run in
the table's order.

A stage in the foreground runs to its end, its output shown as it comes and
kept in <logs>/<name>.log (spaces made dashes). A stage in the background
runs beside the stages that follow, its output kept in its log and shown
when it is joined: by the first later stage that needs it or names it in
`after`, or at the end of the table. A stage runs only when every stage it
needs passed; otherwise it is reported as not run, with the need that failed
or did not run, and counts as failed.

Priorities: "normal"; "lowest" (nice 19 throughout); "beside the labs": nice
19 while a lab stage that was running when it started still runs, raised
back to the runner's own priority once every such lab has ended (raising
needs root, as in CI; otherwise it stays low).

A stage with `transcripts` runs with BRISOLT_TRANSCRIPTS naming a folder of
its own under <logs>/transcripts; when it ends, that folder (if the stage
made it) is checked in the background at the lowest priority by the
settings' check command, unless the stage says that a later stage checks it.
A stage with `after_checks` starts once every such check has ended.

The run ends with an excerpt of each failed stage's log, then one line
counting the stages that passed and failed, with the time each took; the
exit status is 0 when none failed. Every wait is bounded by the stages'
limits and ends at SIGINT, SIGTERM or SIGHUP, which stop every stage.
"""

import dataclasses
import fcntl
import math
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

NORMAL = "normal"
BESIDE_LABS = "beside the labs"
LOWEST = "lowest"
PRIORITIES = (NORMAL, BESIDE_LABS, LOWEST)
LOW_NICE = 19
# A stage past its limit, or stopped by a signal to the runner, has this long
# after SIGTERM before its process group gets SIGKILL.
GRACE = 10.0
# No stage of the test command comes near this; it only keeps a stuck one
# from holding the run forever.
DEFAULT_LIMIT = 2 * 3600.0
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@dataclasses.dataclass(frozen=True)
class Stage:
    name: str
    command: str
    # Earlier stages that must have passed: a background one is joined first.
    needs: tuple = ()
    # Earlier background stages joined first, in this order, whatever they gave.
    after: tuple = ()
    background: bool = False
    priority: str = NORMAL
    # Boots a lab machine: "beside the labs" stages yield to it.
    lab: bool = False
    # The folder under the transcripts folder that BRISOLT_TRANSCRIPTS names.
    transcripts: str = ""
    # False when a later stage checks the folder itself.
    check_transcripts: bool = True
    # Starts once every transcripts' check has ended.
    after_checks: bool = False
    env: dict = dataclasses.field(default_factory=dict)
    limit: float = DEFAULT_LIMIT

    @property
    def log_name(self):
        return self.name.replace(" ", "-") + ".log"


@dataclasses.dataclass
class Settings:
    logs: Path
    # The check of one folder of transcripts: (folder) -> argv, whose output
    # goes to <folder>.log.
    check: object = None
    # An extended regular expression for the failure excerpts (grep -E).
    failure_lines: str = ""
    excerpt_context: int = 4
    excerpt_lines: int = 60
    transcripts_variable: str = "BRISOLT_TRANSCRIPTS"

    @property
    def transcripts(self):
        return self.logs / "transcripts"


class TableError(Exception):
    pass


class Stopped(Exception):
    def __init__(self, signo):
        super().__init__(signo)
        self.signo = signo


def check_table(stages):
    """Raises TableError unless every name is unique and every need and
    `after` names an earlier stage (a background one for `after`)."""
    seen = {}
    for stage in stages:
        if stage.name in seen:
            raise TableError(f'"{stage.name}" is in the table twice')
        if stage.priority not in PRIORITIES:
            raise TableError(f'"{stage.name}": no priority "{stage.priority}"')
        for name in stage.needs + stage.after:
            if name not in seen:
                raise TableError(f'"{stage.name}" names "{name}", which is not an earlier stage')
        for name in stage.after:
            if not seen[name].background:
                raise TableError(f'"{stage.name}" comes after "{name}", which is not in the background')
        seen[stage.name] = stage


def took(seconds):
    seconds = int(seconds)
    return f"{seconds // 60}m{seconds % 60:02d}s"


def descendants(pid):
    """The pid and every process below it, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo += children.get(current, [])
    return found


def set_nice(pids, value):
    """Every thread of the processes to the nice value; those that have ended
    or may not be raised (not root) are left as they are."""
    for pid in pids:
        try:
            threads = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for thread in threads:
            try:
                os.setpriority(os.PRIO_PROCESS, int(thread), value)
            except OSError:
                pass


class Running:
    """A started stage, or a transcripts' check (whose stage is None), until
    it is reaped."""

    def __init__(self, name, stage, process, limit, output=None, log=None, beside=()):
        self.name = name
        self.stage = stage
        self.process = process
        self.pidfd = os.pidfd_open(process.pid)
        self.output = output
        self.log = log
        self.begun = time.monotonic()
        self.ended = None
        self.status = None
        # The labs it yields to while low.
        self.beside = set(beside)
        self.low = bool(beside)
        self.stop_at = self.begun + limit
        self.kill_at = None

    @property
    def lab(self):
        return self.stage is not None and self.stage.lab

    @property
    def finished(self):
        return self.ended is not None and self.output is None

    def signal_group(self, signo):
        try:
            os.killpg(self.process.pid, signo)
        except (ProcessLookupError, PermissionError):
            pass


class Runner:
    def __init__(self, stages, settings, out=None, wakeup_fd=None):
        check_table(stages)
        self.stages = tuple(stages)
        self.by_name = {stage.name: stage for stage in self.stages}
        self.settings = settings
        self.out = out or sys.stdout.buffer
        self.wakeup_fd = wakeup_fd
        self.stop_signal = None
        self.stopping = False
        self.nice = os.getpriority(os.PRIO_PROCESS, 0)
        # name -> "passed", "failed" or "not run"
        self.outcome = {}
        # (name, seconds, passed), in the order the results came in
        self.records = []
        # Background stages not yet joined: those started, and the reasons
        # of those not run.
        self.background = {}
        self.not_run = {}
        self.running = []
        self.checks = []

    # Output

    def say(self, text):
        self.write((text + "\n").encode())

    def write(self, data):
        self.out.write(data)
        self.out.flush()

    # Waiting: one poll over the signals' wake-up pipe, every running
    # process's pidfd and the foreground stage's output, bounded by the
    # nearest limit.

    def wait_for(self, done):
        while not done():
            self.poll_once()

    def poll_once(self):
        self.check_signal()
        deadlines = [r.kill_at if r.kill_at is not None else r.stop_at for r in self.running]
        if not deadlines:
            raise RuntimeError("waiting with nothing running")
        timeout = max(0.0, min(deadlines) - time.monotonic())
        poller = select.poll()
        handlers = {}
        if self.wakeup_fd is not None:
            poller.register(self.wakeup_fd, select.POLLIN)
            handlers[self.wakeup_fd] = self.drain_wakeup
        for r in self.running:
            poller.register(r.pidfd, select.POLLIN)
            handlers[r.pidfd] = lambda r=r: self.reap(r)
            if r.output is not None:
                poller.register(r.output, select.POLLIN)
                handlers[r.output] = lambda r=r: self.pump(r)
        for fd, _ in poller.poll(math.ceil(timeout * 1000)):
            handlers[fd]()
        self.enforce_limits(time.monotonic())
        self.check_signal()

    def check_signal(self):
        if self.stop_signal is not None and not self.stopping:
            raise Stopped(self.stop_signal)

    def drain_wakeup(self):
        try:
            while os.read(self.wakeup_fd, 64):
                pass
        except BlockingIOError:
            pass

    def pump(self, r, until_empty=False):
        """Copies what the foreground stage wrote to the output and its log.
        Closes the pipe at the end of the output, or, once the stage has
        ended, when nothing more is there: a process it left behind may hold
        the pipe open."""
        while r.output is not None:
            try:
                data = os.read(r.output, 65536)
            except BlockingIOError:
                if not until_empty:
                    return
                data = b""
            if not data:
                os.close(r.output)
                r.output = None
                r.log.close()
                return
            self.write(data)
            r.log.write(data)
            if not until_empty:
                return

    def reap(self, r):
        if r not in self.running:
            return
        r.status = r.process.wait()
        r.ended = time.monotonic()
        os.close(r.pidfd)
        self.running.remove(r)
        if r.output is not None:
            flags = fcntl.fcntl(r.output, fcntl.F_GETFL)
            fcntl.fcntl(r.output, fcntl.F_SETFL, flags | os.O_NONBLOCK)
            self.pump(r, until_empty=True)
        if r.stage is None or self.stopping:
            return
        if r.stage.transcripts and r.stage.check_transcripts:
            self.check_later(r.stage.transcripts)
        if r.lab:
            for other in self.running:
                other.beside.discard(r)
                if other.low and not other.beside:
                    set_nice(descendants(other.process.pid), self.nice)
                    other.low = False

    def enforce_limits(self, now):
        for r in self.running:
            if r.kill_at is not None and now >= r.kill_at:
                r.signal_group(signal.SIGKILL)
                r.kill_at = now + GRACE
            elif r.kill_at is None and now >= r.stop_at:
                self.say(f"== {r.name}: stopped at its limit of {took(r.stop_at - r.begun)}")
                r.signal_group(signal.SIGTERM)
                r.kill_at = now + GRACE

    # Starting: each in a process group of its own, so that a limit or a
    # signal to the runner stops all that it started.

    def spawn(self, name, stage, argv, low, limit, env=None, log=None, beside=()):
        if low:
            argv = ["nice", "-n", str(LOW_NICE)] + argv
        foreground = stage is not None and not stage.background
        process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if foreground else log,
            stderr=subprocess.STDOUT, env=env, process_group=0)
        output = None
        if foreground:
            output = os.dup(process.stdout.fileno())
            process.stdout.close()
        r = Running(name, stage, process, limit, output=output, log=log, beside=beside)
        self.running.append(r)
        return r

    def start(self, stage):
        env = dict(os.environ, **stage.env)
        if stage.transcripts:
            env[self.settings.transcripts_variable] = str(self.settings.transcripts / stage.transcripts)
        beside = [r for r in self.running if r.lab] if stage.priority == BESIDE_LABS else []
        log = open(self.settings.logs / stage.log_name, "wb")
        r = self.spawn(stage.name, stage, ["bash", "-c", stage.command], stage.priority == LOWEST or bool(beside),
                       stage.limit, env=env, log=log, beside=beside)
        if stage.background:
            log.close()
        return r

    def check_later(self, folder):
        path = self.settings.transcripts / folder
        if self.settings.check is None or not path.is_dir():
            return
        with open(self.settings.transcripts / f"{folder}.log", "wb") as log:
            r = self.spawn(f"check of {folder}", None, list(self.settings.check(path)), True, DEFAULT_LIMIT, log=log)
        self.checks.append(r)

    # Results

    def record(self, name, seconds, outcome):
        self.records.append((name, int(seconds), outcome == "passed"))
        self.outcome[name] = outcome
        if outcome == "passed":
            self.say(f"== {name}: passed in {took(seconds)}")
        else:
            self.say(f"== {name}: FAILED after {took(seconds)}")

    def unmet(self, stage):
        for name in stage.needs:
            outcome = self.outcome.get(name)
            if outcome == "failed":
                return f'"{name}" failed'
            if outcome != "passed":
                return f'"{name}" did not run'
        return None

    def join(self, name):
        if name in self.not_run:
            self.say(f"== {name}: not run, {self.not_run.pop(name)}")
            self.record(name, 0, "not run")
            return
        r = self.background.pop(name, None)
        if r is None:
            return
        self.wait_for(lambda: r.finished)
        self.say(f"== {name}")
        self.write((self.settings.logs / r.stage.log_name).read_bytes())
        self.record(name, r.ended - r.begun, "passed" if r.status == 0 else "failed")

    def run_stage(self, stage):
        for name in stage.after + stage.needs:
            self.join(name)
        if stage.after_checks:
            self.wait_for(lambda: not any(c in self.running for c in self.checks))
        reason = self.unmet(stage)
        if reason:
            self.say(f"== {stage.name}: not run, {reason}")
            if stage.background:
                self.not_run[stage.name] = reason
                self.outcome[stage.name] = "not run"
            else:
                self.record(stage.name, 0, "not run")
            return
        if stage.background:
            self.say(f"== {stage.name}: started in the background")
            self.background[stage.name] = self.start(stage)
            return
        self.say(f"== {stage.name}")
        r = self.start(stage)
        self.wait_for(lambda: r.finished)
        self.record(stage.name, r.ended - r.begun, "passed" if r.status == 0 else "failed")

    def excerpts(self):
        """The failed tests and their messages, from each failed stage's log,
        where the end of the output shows them."""
        if not self.settings.failure_lines:
            return
        for name, _, passed in self.records:
            log = self.settings.logs / self.by_name[name].log_name
            if passed or not log.is_file():
                continue
            self.say(f"== failed in {name}:")
            found = subprocess.run(
                ["grep", "-a", "-E", f"-A{self.settings.excerpt_context}", self.settings.failure_lines, str(log)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=False).stdout
            self.write(b"".join(found.splitlines(keepends=True)[:self.settings.excerpt_lines]))

    def run(self):
        """Runs the table; returns the exit status: 0 when no stage failed, 1
        when one did, 128 + the signal when a signal stopped the run."""
        shutil.rmtree(self.settings.logs, ignore_errors=True)
        self.settings.logs.mkdir(parents=True)
        try:
            for stage in self.stages:
                self.run_stage(stage)
            for stage in self.stages:
                self.join(stage.name)
            # The checks that no stage waited for.
            self.wait_for(lambda: not self.running)
        except Stopped as stopped:
            self.stop_all(stopped.signo)
            return 128 + stopped.signo
        self.excerpts()
        passed = sum(1 for _, _, ok in self.records if ok)
        times = ", ".join(f"{name} {took(seconds)}" for name, seconds, _ in self.records)
        self.say(f"stages: {passed} passed, {len(self.records) - passed} failed ({times})")
        return 0 if passed == len(self.records) else 1

    def stop_all(self, signo):
        """The signal to every process group started, SIGKILL to those left
        after the grace; gives up on any left after three graces."""
        self.stopping = True
        self.say(f"== stopped by {signal.Signals(signo).name}: "
                 f"{', '.join(r.name for r in self.running) or 'nothing'} running")
        now = time.monotonic()
        for r in self.running:
            r.signal_group(signo)
            r.kill_at = now + GRACE
        give_up = now + 3 * GRACE
        while self.running and time.monotonic() < give_up:
            self.poll_once()


def run_table(stages, settings):
    """Runs the table with SIGINT, SIGTERM and SIGHUP stopping it; returns
    the exit status."""
    read_end, write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    runner = Runner(stages, settings, wakeup_fd=read_end)

    def stop(signo, _frame):
        runner.stop_signal = signo

    for signo in STOP_SIGNALS:
        signal.signal(signo, stop)
    signal.set_wakeup_fd(write_end)
    return runner.run()
