#!/usr/bin/env python3
"""Sets the figures of two lab runs side by side: every property that the
lab tests recorded (RecordProperty) in both runs' reports, with the ratio of
the second run's value to the first's.

    compare_figures.py NAME=REPORT NAME=REPORT

REPORT is a run's lab_tests.xml (or its run folder, or a work root whose
"latest" link names the run). Prints one line per figure; exits with 1 when
a report is missing or the two share no figure.
"""

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def report_path(text):
    path = Path(text)
    if path.is_dir() and (path / "latest").exists():
        path = path / "latest"
    if path.is_dir():
        path = path / "lab_tests.xml"
    return path


def figures(path):
    """{(test, property): value} of the numeric properties in a report."""
    found = {}
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        test = f"{case.get('classname')}.{case.get('name')}"
        for prop in case.iter("property"):
            try:
                found[(test, prop.get("name"))] = float(prop.get("value"))
            except (TypeError, ValueError):
                pass
    return found


def main(argv):
    if len(argv) != 3 or any("=" not in a for a in argv[1:]):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    (first_name, first), (second_name, second) = (a.split("=", 1) for a in argv[1:])
    runs = []
    for name, text in ((first_name, first), (second_name, second)):
        path = report_path(text)
        if not path.is_file():
            print(f"figures: no report of the {name} run at {path}")
            return 1
        runs.append(figures(path))
    shared = [key for key in runs[0] if key in runs[1]]
    if not shared:
        print(f"figures: the {first_name} and {second_name} runs recorded no figure in common")
        return 1
    for test, prop in shared:
        a, b = runs[0][(test, prop)], runs[1][(test, prop)]
        ratio = f"{b / a:.3f}" if a else "n/a"
        print(f"figures: {test} {prop}: {first_name} {a:g}, {second_name} {b:g}, {second_name}/{first_name} {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
