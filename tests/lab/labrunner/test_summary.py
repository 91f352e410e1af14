"""The summary a held lab run prints first, from made-up runs' output."""

import unittest

from labrunner.summary import summary

PASSED = "brisolt-lab: PASSED (lab tests exit status 0)"
FAILED = "brisolt-lab: FAILED (lab tests exit status 1)"


def run(*tests, result=FAILED):
    """A run's output: each test as (name, its lines, how it ended or None)."""
    lines = ["[lab    6.32s] guest booted in 6.3 s", "[==========] Running 3 tests from 2 test suites."]
    for name, body, ended in tests:
        lines.append(f"[ RUN      ] {name}")
        lines += body
        if ended:
            lines.append(f"[ {ended:>8} ] {name} (12 ms)".replace("[     OK ]", "[       OK ]"))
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


if __name__ == "__main__":
    unittest.main()
