"""How a lab run reports and runs again what failed, from made-up runs."""

import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from labrunner.run import merge_reports, tests_to_run_again
from labrunner.summary import SECOND_RUN, summary

PASSED = "brisolt-lab: PASSED (lab tests exit status 0)"
FAILED = "brisolt-lab: FAILED (lab tests exit status 1)"
MARKS = {"OK": "[       OK ]", "FAILED": "[  FAILED  ]", "SKIPPED": "[  SKIPPED ]"}


def run(*tests, result=FAILED):
    """A run's output: each test as (name, its lines, how it ended or None)."""
    lines = ["[lab    6.32s] guest booted in 6.3 s", "[==========] Running 3 tests from 2 test suites."]
    for name, body, ended in tests:
        lines.append(f"[ RUN      ] {name}")
        lines += body
        if ended:
            lines.append(f"{MARKS[ended]} {name} (12 ms)")
    if result:
        lines.append(result)
    return lines


FAILURE = ["some figure line", "lab_test.cpp:42: Failure", "Expected equality of these values:", "  1", "  2"]


class Summary(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("a run that passed says nothing first",
             run(("A.One", ["a figure"], "OK"), result=PASSED), []),
            ("a failed test with its message, not the lines before it",
             run(("A.One", [], "OK"), ("A.Two", FAILURE, "FAILED")),
             [FAILED, "failed: A.Two", "---- A.Two", "  lab_test.cpp:42: Failure",
              "  Expected equality of these values:", "    1", "    2", "---- the whole run follows"]),
            ("an exception in the test body",
             run(("A.One", ["unknown file: Failure", "C++ exception with description \"x\" thrown"], "FAILED")),
             [FAILED, "failed: A.One", "---- A.One", "  unknown file: Failure",
              "  C++ exception with description \"x\" thrown", "---- the whole run follows"]),
            ("a run that ended inside a test",
             run(("A.One", [], "OK"), ("B.Two", ["started the bridge"], None),
                 result="brisolt-lab: FAILED (lab tests exit status 139)"),
             ["brisolt-lab: FAILED (lab tests exit status 139)", "the run ended during B.Two, after:",
              "  started the bridge", "---- the whole run follows"]),
            ("the kernel's complaint, even in a run that passed",
             run(("A.One", ["[  101.5] BUG: kernel NULL pointer dereference, address: 0000000000000010"], "OK"),
                 result=PASSED),
             [PASSED, "---- the guest kernel:",
              "  [  101.5] BUG: kernel NULL pointer dereference, address: 0000000000000010",
              "---- the whole run follows"]),
            ("a run that printed no result", run(("A.One", [], "OK"), result=None),
             ["brisolt-lab: FAILED (the run left no result line)", "---- the whole run follows"]),
        ]
        for what, lines, expected in cases:
            with self.subTest(what):
                self.assertEqual(summary(lines), expected)

    def test_a_failed_parameterised_test_is_named_without_its_parameter_text(self):
        lines = ["[ RUN      ] Buses/Lab.Flood/vcan", "lab_test.cpp:9: Failure", "x",
                 "[  FAILED  ] Buses/Lab.Flood/vcan, where GetParam() = 4-byte object <01-00 00-00> (30 ms)",
                 FAILED]
        self.assertEqual(summary(lines)[1], "failed: Buses/Lab.Flood/vcan")

    def test_a_long_message_is_cut(self):
        lines = run(("A.One", ["x.cpp:1: Failure"] + [f"line {i}" for i in range(100)], "FAILED"))
        self.assertEqual(len(summary(lines)), 4 + 12)

    def test_after_a_second_run_the_result_of_both_then_what_each_said(self):
        first = run(("A.One", [], "OK"), ("A.Two", FAILURE[1:3], "FAILED"))
        second = run(("A.Two", [], "OK"), result=PASSED)
        final = "brisolt-lab: PASSED on a second run of the 1 tests that the first run did not pass"
        lines = first + [f"{SECOND_RUN}, in a fresh guest, of the 1 tests: A.Two"] + second + [final]
        self.assertEqual(summary(lines), [
            final, "the first run:", f"  {FAILED}", "  failed: A.Two", "  ---- A.Two",
            "    lab_test.cpp:42: Failure", "    Expected equality of these values:",
            "---- the whole of both runs follows"])


class TestsToRunAgain(unittest.TestCase):
    LIST = ["Running main() from ./googletest/src/gtest_main.cc", "A.", "  One", "  Two",
            "Buses/B.", "  Flood/vcan  # GetParam() = vcan (bridge on monc0)", "  Flood/controllers  # GetParam() = x",
            "C.", "  Never"]

    def again(self, console, listed=True):
        with tempfile.TemporaryDirectory() as folder:
            work = Path(folder)
            if listed:
                (work / "lab_tests.list").write_text("\n".join(self.LIST) + "\n")
            (work / "console.log").write_text("\n".join(console) + "\n")
            return tests_to_run_again(work)

    def test_the_failed_the_unfinished_and_the_never_started(self):
        console = run(("A.One", [], "OK"), ("A.Two", FAILURE, "FAILED"), ("Buses/B.Flood/vcan", [], "OK"),
                      ("Buses/B.Flood/controllers", [], None), result=None)
        self.assertEqual(self.again(console), ["A.Two", "Buses/B.Flood/controllers", "C.Never"])

    def test_a_skipped_test_passed(self):
        console = run(("A.One", [], "SKIPPED"), ("A.Two", [], "OK"), ("Buses/B.Flood/vcan", [], "OK"),
                      ("Buses/B.Flood/controllers", [], "OK"), ("C.Never", [], "FAILED"))
        self.assertEqual(self.again(console), ["C.Never"])

    def test_nothing_without_a_list(self):
        self.assertEqual(self.again(run(("A.One", [], "FAILED")), listed=False), [])


class MergeReports(unittest.TestCase):
    def report(self, folder, cases):
        body = "".join(f'<testsuite name="{suite}">' + "".join(
            f'<testcase name="{name}" classname="{suite}"><properties><property name="p" value="{value}"/>'
            f'</properties></testcase>' for name, value in tests) + "</testsuite>" for suite, tests in cases)
        (folder / "lab_tests.xml").write_text(f"<testsuites>{body}</testsuites>")

    def test_the_cases_that_ran_again_replace_the_first_runs(self):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            first, second = Path(a), Path(b)
            self.report(first, [("A", [("One", 1), ("Two", 2)]), ("B", [("Three", 3)])])
            self.report(second, [("A", [("Two", 20)]), ("C", [("Four", 40)])])
            merge_reports(first, second)
            merged = ElementTree.parse(second / "lab_tests.xml").getroot()
            self.assertEqual(
                [(c.get("classname"), c.get("name"), c.find("properties/property").get("value"))
                 for c in merged.iter("testcase")],
                [("A", "One", "1"), ("A", "Two", "20"), ("B", "Three", "3"), ("C", "Four", "40")])
            self.assertTrue((second / "lab_tests.again.xml").is_file())


if __name__ == "__main__":
    unittest.main()
