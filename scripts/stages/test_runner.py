#!/usr/bin/python3
"""The test command's runner against tables of stand-in stages (true, false,
sleep, echo): needs and stages not run, background joins, priorities, the
transcripts' checks, limits, a stop by signal, the closing line and the exit
status.

    /usr/bin/python3 scripts/stages/test_runner.py
"""

import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import runner  # noqa: E402
from runner import BESIDE_LABS, LOWEST, Runner, Settings, Stage, TableError  # noqa: E402


def fg(name, command="true", **fields):
    return Stage(name, command, **fields)


def bg(name, command="true", **fields):
    return Stage(name, command, background=True, **fields)


class Run:
    """One run of a table: its output lines, exit status and logs folder."""

    def __init__(self, stages, logs, **settings):
        self.logs = logs
        out = io.BytesIO()
        self.status = Runner(stages, Settings(logs=logs, **settings), out=out).run()
        self.text = out.getvalue().decode()
        self.lines = self.text.splitlines()

    def closing(self):
        return self.lines[-1]

    def index(self, line):
        return self.lines.index(line)

    def seconds(self, name):
        """A stage's time from the closing line."""
        found = re.search(rf"[(,] ?{re.escape(name)} (\d+)m(\d\d)s", self.closing())
        return int(found[1]) * 60 + int(found[2])


class TableTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.logs = self.folder / "logs"

    def run_table(self, stages, **settings):
        return Run(stages, self.logs, **settings)


def assert_in_order(test, lines, expected):
    place = -1
    for line in expected:
        test.assertIn(line, lines[place + 1:], f"not after line {place} of:\n" + "\n".join(lines))
        place = lines.index(line, place + 1)


class Needs(TableTest):
    def test_needs_and_not_run(self):
        # name, stages, lines expected in order, closing line, exit status
        cases = [
            ("all pass", [fg("a"), fg("b", needs=("a",))],
             ["== a", "== a: passed in 0m00s", "== b", "== b: passed in 0m00s"],
             "stages: 2 passed, 0 failed (a 0m00s, b 0m00s)", 0),
            ("need failed", [fg("a", "false"), fg("b", needs=("a",)), fg("c")],
             ["== a: FAILED after 0m00s", '== b: not run, "a" failed', "== b: FAILED after 0m00s", "== c"],
             "stages: 1 passed, 2 failed (a 0m00s, b 0m00s, c 0m00s)", 1),
            ("need did not run", [fg("a", "false"), fg("b", needs=("a",)), fg("c", needs=("b",))],
             ['== b: not run, "a" failed', '== c: not run, "b" did not run'],
             "stages: 0 passed, 3 failed (a 0m00s, b 0m00s, c 0m00s)", 1),
            ("first unmet need named", [fg("a"), fg("b", "false"), fg("c", "false"), fg("d", needs=("a", "b", "c"))],
             ['== d: not run, "b" failed'],
             "stages: 1 passed, 3 failed (a 0m00s, b 0m00s, c 0m00s, d 0m00s)", 1),
            ("failed background need", [bg("a", "false"), fg("b", needs=("a",))],
             ["== a: started in the background", "== a", "== a: FAILED after 0m00s", '== b: not run, "a" failed'],
             "stages: 0 passed, 2 failed (a 0m00s, b 0m00s)", 1),
            # Not run where it would start, and again where it would be joined.
            ("background stage not run", [fg("a", "false"), bg("b", needs=("a",)), fg("c"), fg("d", after=("b",))],
             ['== b: not run, "a" failed', "== c: passed in 0m00s", '== b: not run, "a" failed',
              "== b: FAILED after 0m00s", "== d"],
             "stages: 2 passed, 2 failed (a 0m00s, c 0m00s, b 0m00s, d 0m00s)", 1),
            ("background stage never joined", [fg("a", "false"), bg("b", needs=("a",)), fg("c")],
             ["== c: passed in 0m00s", '== b: not run, "a" failed', "== b: FAILED after 0m00s"],
             "stages: 1 passed, 2 failed (a 0m00s, c 0m00s, b 0m00s)", 1),
            ("need on a background stage not run", [fg("a", "false"), bg("b", needs=("a",)), fg("c", needs=("b",))],
             ['== c: not run, "b" did not run'],
             "stages: 0 passed, 3 failed (a 0m00s, b 0m00s, c 0m00s)", 1),
            ("exit status of a failed background stage", [bg("a", "exit 3"), fg("b")],
             ["== b: passed in 0m00s", "== a", "== a: FAILED after 0m00s"],
             "stages: 1 passed, 1 failed (b 0m00s, a 0m00s)", 1),
        ]
        for name, stages, expected, closing, status in cases:
            with self.subTest(name):
                run = self.run_table(stages)
                assert_in_order(self, run.lines, expected)
                self.assertEqual(run.closing(), closing)
                self.assertEqual(run.status, status)

    def test_table_errors(self):
        cases = [
            ("later need", [fg("a", needs=("b",)), fg("b")], '"a" names "b", which is not an earlier stage'),
            ("unknown need", [fg("a", needs=("x",))], '"a" names "x"'),
            ("after a foreground stage", [fg("a"), fg("b", after=("a",))], "not in the background"),
            ("twice", [fg("a"), bg("a")], '"a" is in the table twice'),
            ("priority", [fg("a", priority="high")], 'no priority "high"'),
        ]
        for name, stages, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(TableError, re.escape(message)):
                    Runner(stages, Settings(logs=Path("/nonexistent")))


class Background(TableTest):
    def test_joined_by_after_with_its_own_time(self):
        # a ends after 1 s but is joined after b's 2 s: its time is its own.
        run = self.run_table([bg("a", "sleep 1; echo out of a"), fg("b", "sleep 2; echo out of b"), fg("c", after=("a",))])
        b_end = run.index("== b: passed in 0m02s")
        self.assertLess(run.index("== a: started in the background"), run.index("== b"))
        self.assertEqual(run.lines[b_end + 1:b_end + 4], ["== a", "out of a", "== a: passed in 0m01s"])
        self.assertLess(b_end + 3, run.index("== c"))
        self.assertEqual(run.seconds("a"), 1)
        self.assertEqual(run.status, 0)

    def test_joined_by_a_need_and_in_after_order(self):
        run = self.run_table([bg("a", "sleep 0.5"), bg("b"), bg("c"), fg("d", needs=("b", "a"), after=("c",))])
        joined = [run.index(f"== {name}") for name in ("c", "b", "a")]
        self.assertEqual(joined, sorted(joined))
        self.assertLess(joined[-1], run.index("== d"))
        self.assertEqual(run.closing(), "stages: 4 passed, 0 failed (c 0m00s, b 0m00s, a 0m00s, d 0m00s)")

    def test_runs_beside_the_foreground(self):
        # The background stage waits for a file that a later foreground
        # stage writes: it runs meanwhile, not at its join.
        mark = self.folder / "mark"
        run = self.run_table([bg("a", f"while [ ! -e {mark} ]; do sleep 0.05; done; echo saw it", limit=20),
                              fg("b", f"touch {mark}; sleep 0.5"), fg("c", after=("a",))])
        self.assertIn("saw it", run.lines)
        self.assertEqual(run.status, 0)

    def test_unjoined_stages_joined_at_the_end_in_table_order(self):
        run = self.run_table([bg("a", "sleep 0.3"), bg("b"), fg("c")])
        self.assertEqual(run.closing(), "stages: 3 passed, 0 failed (c 0m00s, a 0m00s, b 0m00s)")


class Logs(TableTest):
    def test_one_log_per_stage_and_excerpts_of_failed_ones(self):
        run = self.run_table([fg("unit tests", "echo first; echo 'FAILED: one'; echo after it; exit 1"),
                   bg("lab run", "echo '[  FAILED  ] Lab.Case'; false"),
                   fg("quiet", "echo FAILED: but passed"),
                   fg("needs it", needs=("unit tests",))],
                  failure_lines=r"^FAILED: |^\[  FAILED  \]", excerpt_context=1)
        self.assertEqual((run.logs / "unit-tests.log").read_text(), "first\nFAILED: one\nafter it\n")
        self.assertEqual((run.logs / "lab-run.log").read_text(), "[  FAILED  ] Lab.Case\n")
        self.assertFalse((run.logs / "needs-it.log").exists())
        tail = run.lines[run.index("== failed in unit tests:"):]
        self.assertEqual(tail, ["== failed in unit tests:", "FAILED: one", "after it",
                                "== failed in lab run:", "[  FAILED  ] Lab.Case",
                                "stages: 1 passed, 3 failed (unit tests 0m00s, quiet 0m00s, needs it 0m00s, "
                                "lab run 0m00s)"])

    def test_foreground_output_kept_when_a_process_left_behind_holds_the_pipe(self):
        run = self.run_table([fg("a", "echo before; (sleep 5 &) ; echo after")])
        self.assertLess(run.seconds("a"), 3)
        self.assertEqual((run.logs / "a.log").read_text(), "before\nafter\n")

    def test_stage_env(self):
        run = self.run_table([fg("a", 'echo "x=$X"', env={"X": "ON"}), fg("b", 'echo "x=${X:-}"')])
        self.assertIn("x=ON", run.lines)
        self.assertIn("x=", run.lines)


class Priorities(TableTest):
    own = os.getpriority(os.PRIO_PROCESS, 0)
    low = min(own + runner.LOW_NICE, 19)

    def test_priority_of_each_kind(self):
        run = self.run_table([fg("normal", "echo nice=$(nice)"), fg("lowest", "echo nice=$(nice)", priority=LOWEST),
                   fg("no lab", "echo nice=$(nice)", priority=BESIDE_LABS),
                   bg("fuzz", "echo nice=$(nice)", priority=LOWEST)])
        niceness = [line for line in run.text.splitlines() if line.startswith("nice=")]
        self.assertEqual(niceness, [f"nice={self.own}", f"nice={self.low}", f"nice={self.own}", f"nice={self.low}"])

    def test_beside_a_lab_then_raised_when_every_lab_has_ended(self):
        run = self.run_table([bg("lab 1", "sleep 0.5", lab=True), bg("lab 2", "sleep 1", lab=True), bg("other", "sleep 3"),
                   fg("build", "for i in 1 2 3 4; do echo nice=$(nice); sleep 0.4; done; "
                               "sleep 0.5; echo nice=$(nice)", priority=BESIDE_LABS)])
        niceness = [line for line in run.lines if line.startswith("nice=")]
        self.assertEqual(niceness[0], f"nice={self.low}")
        # While lab 2 runs, still low; raised once it has ended (needs root).
        self.assertEqual(niceness[1], f"nice={self.low}")
        if os.geteuid() == 0:
            self.assertEqual(niceness[-1], f"nice={self.own}")

    def test_lab_started_later_is_not_waited_for(self):
        run = self.run_table([fg("build", "echo nice=$(nice)", priority=BESIDE_LABS), bg("lab", lab=True)])
        self.assertIn(f"nice={self.own}", run.lines)


class Transcripts(TableTest):
    def test_checked_as_each_stage_ends_and_gathered_after_the_checks(self):
        record = 'mkdir -p "$BRISOLT_TRANSCRIPTS" && echo "$0" > "$BRISOLT_TRANSCRIPTS/t.jsonl"'

        def check(folder):
            # Slow, so that the gathering stage has to wait for it.
            return ["sh", "-c", f'sleep 0.5; ls "{folder}" > "{folder}.report"']

        stages = [fg("proto", record.replace("$0", "proto"), transcripts="proto"),
                  bg("lab", record.replace("$0", "lab"), transcripts="lab"),
                  fg("later lab", record.replace("$0", "later"), transcripts="last", check_transcripts=False),
                  fg("none", "true", transcripts="none"),
                  fg("gather", f"cd {self.logs / 'transcripts'} && cat proto.report lab.report; ls", after=("lab",),
                     after_checks=True)]
        run = self.run_table(stages, check=check)
        start = run.index("== gather")
        self.assertEqual(run.lines[start + 1:start + 3], ["t.jsonl", "t.jsonl"])
        listed = run.lines[start + 3:run.index("== gather: passed in 0m00s")]
        # No check of a folder checked later or of one never made.
        self.assertEqual(listed, ["lab", "lab.log", "lab.report", "last", "proto", "proto.log", "proto.report"])
        self.assertEqual(run.status, 0)


class Limits(TableTest):
    def test_stage_past_its_limit_is_stopped_and_fails(self):
        run = self.run_table([fg("stuck", "sleep 30", limit=1), bg("stuck too", "sleep 30", limit=1), fg("next")])
        self.assertIn("== stuck: stopped at its limit of 0m01s", run.lines)
        self.assertIn("== stuck too: stopped at its limit of 0m01s", run.lines)
        self.assertEqual(run.closing(), "stages: 1 passed, 2 failed (stuck 0m01s, next 0m00s, stuck too 0m01s)")
        self.assertEqual(run.status, 1)


def alive(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Stop(TableTest):
    def test_signal_stops_every_stage(self):
        pids = self.folder / "pids"
        # A background stage, and a foreground one with a child of its own.
        program = (
            "import sys; sys.dont_write_bytecode = True; "
            f"sys.path.insert(0, {str(HERE)!r}); from pathlib import Path; import runner; "
            f"stages = [runner.Stage('bg', 'echo $$ >> {pids}; exec sleep 60', background=True), "
            f"runner.Stage('fg', 'echo $$ >> {pids}; sleep 60 & echo $! >> {pids}; wait')]; "
            f"sys.exit(runner.run_table(stages, runner.Settings(logs=Path({str(self.logs)!r}))))")
        child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while (not pids.exists() or len(pids.read_text().split()) < 3) and time.monotonic() < deadline:
            time.sleep(0.05)
        child.send_signal(signal.SIGTERM)
        out, _ = child.communicate(timeout=30)
        self.assertEqual(child.returncode, 128 + signal.SIGTERM)
        self.assertIn("== stopped by SIGTERM: bg, fg running", out)
        started = pids.read_text().split()
        self.assertEqual(len(started), 3)
        self.assertEqual([pid for pid in started if alive(pid)], [])


class TheTable(TableTest):
    def test_the_test_commands_table_holds(self):
        from importlib.machinery import SourceFileLoader
        from importlib.util import module_from_spec, spec_from_loader
        loader = SourceFileLoader("test_command", str(HERE.parent / "test"))
        module = module_from_spec(spec_from_loader("test_command", loader))
        loader.exec_module(module)
        runner.check_table(module.STAGES)


if __name__ == "__main__":
    unittest.main()
