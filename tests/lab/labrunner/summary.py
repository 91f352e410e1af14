"""What a lab run's output says first when it is held for the end: the
result line, each failed test with its failure messages, the test a run
that ended early was in, and the kernel's complaints. A log viewer that
shows only the start of a long output still shows what went wrong."""

import re

RESULT = re.compile(r"^brisolt-lab: (PASSED|FAILED)")
RUN = re.compile(r"^\[ RUN      \] (\S+)")
ENDED = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] ([^\s,]+)(?:, where .*)? \(\d+ ms\)")
FAILURE = re.compile(r": Failure$|^unknown file: |C\+\+ exception")
# What the guest kernel prints when something went wrong in it.
KERNEL = re.compile(r"Kernel panic|\bBUG: |\bOops\b|WARNING: CPU: |general protection fault|segfault at |"
                    r"Out of memory|hung_task|soft lockup")

MESSAGE_LINES = 12  # of each failed test, from its first failure on
KERNEL_LINES = 20

# The line that starts the output of a second run, after a failed first.
SECOND_RUN = "brisolt-lab: a second run"


def passed_tests(lines):
    """The tests that ended OK, or skipped, in a run's output."""
    return [ended.group(2) for ended in map(ENDED.match, lines) if ended and ended.group(1) != "FAILED"]


def summary(lines):
    """The lines to print before the whole output; none for a run that passed
    with nothing to report. After a second run: the result of both, then
    what each said first."""
    second = next((i for i, line in enumerate(lines) if line.startswith(SECOND_RUN)), None)
    if second is None:
        return one_run(lines)
    result = next(line for line in reversed(lines) if RESULT.match(line))
    out = [result]
    for name, part in (("the first run", lines[:second]), ("the second run", lines[second:])):
        said = one_run(part)[:-1]
        if said:
            out.append(f"{name}:")
            out += [f"  {line}" for line in said]
    out.append("---- the whole of both runs follows")
    return out


def one_run(lines):
    """The summary of one run's output, ending with the line that introduces
    the whole output; none for a run that passed with nothing to report."""
    result = next((line for line in reversed(lines) if RESULT.match(line)), None)
    failed = []  # (test, its lines from the first failure message on)
    current, body = None, []
    for line in lines:
        started = RUN.match(line)
        if started:
            current, body = started.group(1), []
            continue
        ended = ENDED.match(line)
        if ended and current == ended.group(2):
            if ended.group(1) == "FAILED":
                first = next((i for i, text in enumerate(body) if FAILURE.search(text)), 0)
                failed.append((current, body[first:first + MESSAGE_LINES]))
            current = None
            continue
        # The runner's and the guest session's own lines are not the test's.
        if current is not None and not line.startswith(("brisolt-lab: ", "[lab ")):
            body.append(line)
    kernel = [line for line in lines if KERNEL.search(line)][:KERNEL_LINES]
    passed = result is not None and result.startswith("brisolt-lab: PASSED")
    if passed and not failed and not kernel:
        return []
    out = [result or "brisolt-lab: FAILED (the run left no result line)"]
    if failed:
        out.append(f"failed: {', '.join(test for test, _ in failed)}")
    if current is not None:
        out.append(f"the run ended during {current}" + (", after:" if body else ""))
        out += [f"  {line}" for line in body[-MESSAGE_LINES:]]
    for test, message in failed:
        out.append(f"---- {test}")
        out += [f"  {line}" for line in message]
    if kernel:
        out.append("---- the guest kernel:")
        out += [f"  {line}" for line in kernel]
    out.append("---- the whole run follows")
    return out
