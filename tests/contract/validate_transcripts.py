#!/usr/bin/python3
"""Checks the tests' protocol transcripts against the protocol's JSON Schema.

    validate_transcripts.py [--schema FILE] [--jobs N] [--save REPORT] [--merge REPORT]... [FOLDER|FILE]...

Each FOLDER holds the JSON-lines transcripts that the tests' bridge harness
writes when BRISOLT_TRANSCRIPTS names it (tests/support/transcript.hpp): one
file per bridge, a header record, then one record per line sent ("in") or
read ("out"), in order.

Every line the bridge wrote is checked against "outputLine". Responses are
matched to requests by order, since the bridge answers one line at a time
(events carry no id and may come between; ids repeat): a success's result
is checked against "<action>.result" of its request's action and the request
itself against "<action>.request"; a failure against "failure". A failure
with "id" null may answer any line (one that is no JSON, too long, too deep,
not an object); any other response must carry its request's id. Lines that
the bridge refused are not checked as requests. A broken last output part
(no line feed) is counted, not checked.

Prints each line that does not validate (the transcript, the record's line,
the definition and the schema path of each error), then a table of what the
transcripts covered: each action's request and result, each event kind and
each code, with the ones never seen marked; a gap is reported, never failed.
Exits 1 when a line did not validate, 2 when the schema or a folder cannot be
used, 0 otherwise. --save keeps what a run found, and --merge takes it into a
later run's report and table, so that folders can be checked as they are
written.

Runs on Debian's /usr/bin/python3 with python3-jsonschema (4.10).
"""

import argparse
import base64
import collections
import json
import multiprocessing
import sys
import threading
from pathlib import Path

import jsonschema
from jsonschema import _validators, validators

HERE = Path(__file__).resolve().parent
DEFAULT_SCHEMA = HERE.parent.parent / "protocol" / "brisolt_native_io.schema.json"
EVENT_KINDS = (("data", "ble"), ("data", "serial"), ("can_frame", None))
EXCERPT = 160
ERRORS_PER_CHECK = 3
# Lines up to this length are remembered with their verdict: many repeat.
CACHED_LINE = 4096


class SchemaError(Exception):
    pass


def excerpt(text, limit=EXCERPT):
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


def parse_strict(text):
    """A JSON value as the bridge would take it (no NaN or Infinity), or
    raises ValueError."""
    def refuse(name):
        raise ValueError(f"{name} is not JSON")
    try:
        return json.loads(text, parse_constant=refuse)
    except RecursionError as error:
        raise ValueError("nested too deep to parse here") from error


def same_json(a, b):
    """JSON equality: true and 1 differ, 1 and 1.0 do not."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def one_of(validator, alternatives, instance, schema):
    """"oneOf" as the draft has it, that looks for each alternative's first
    error only, and for all of them only when the instance fails."""
    matched = 0
    for index, alternative in enumerate(alternatives):
        if next(validator.descend(instance, alternative, schema_path=index), None) is None:
            matched += 1
            if matched > 1:
                break
    if matched != 1:
        yield from _validators.oneOf(validator, alternatives, instance, schema)


def any_of(validator, alternatives, instance, schema):
    """"anyOf" likewise."""
    for index, alternative in enumerate(alternatives):
        if next(validator.descend(instance, alternative, schema_path=index), None) is None:
            return
    yield from _validators.anyOf(validator, alternatives, instance, schema)


class Schema:
    """The protocol's schema: one validator per definition."""

    def __init__(self, path):
        self.path = Path(path)
        try:
            document = json.loads(self.path.read_text())
        except (OSError, ValueError) as error:
            raise SchemaError(f"cannot read the schema {self.path}: {error}") from error
        cls = validators.validator_for(document, default=jsonschema.Draft7Validator)
        try:
            cls.check_schema(document)
        except jsonschema.SchemaError as error:
            raise SchemaError(f"{self.path} is not a valid schema of its draft: {error.message}") from error
        self.key = "$defs" if "$defs" in document and "definitions" not in document else "definitions"
        self.definitions = document.get(self.key, {})
        missing = [name for name in ("success", "failure", "dataEvent", "canFrameEvent", "outputLine")
                   if name not in self.definitions]
        if missing:
            raise SchemaError(f"{self.path} has no definition of {', '.join(missing)}")
        self.document = document
        self.resolver = jsonschema.RefResolver.from_schema(document)
        self.cls = validators.extend(cls, {"oneOf": one_of, "anyOf": any_of})
        self.validators = {}
        self.cache = {}
        self.actions = sorted({name.rsplit(".", 1)[0] for name in self.definitions
                               if name.endswith(".request") or name.endswith(".result")})
        self.codes = self.property_enum(self.definitions["failure"], "code")

    def has(self, name):
        return name in self.definitions

    def validator(self, name):
        if name not in self.validators:
            self.validators[name] = self.cls(self.definitions[name], resolver=self.resolver)
        return self.validators[name]

    def errors(self, name, instance, raw=None):
        """The errors of `instance` against definition `name`, best first
        (none when it validates). `raw`, the line's text, lets a repeated
        line be judged once."""
        key = (name, raw) if raw is not None and len(raw) <= CACHED_LINE else None
        if key is not None and self.cache.get(key) is True:
            return []
        validator = self.validator(name)
        if validator.is_valid(instance):
            if key is not None:
                self.cache[key] = True
            return []
        found = sorted(validator.iter_errors(instance), key=jsonschema.exceptions.relevance, reverse=True)
        return [jsonschema.exceptions.best_match([e]) for e in found]

    def schema_path(self, name, error):
        path = "/".join(str(p) for p in error.absolute_schema_path)
        return f"#/{self.key}/{name}" + (f"/{path}" if path else "")

    def resolve(self, node):
        seen = 0
        while isinstance(node, dict) and "$ref" in node and seen < 20:
            _, node = self.resolver.resolve(node["$ref"])
            seen += 1
        return node

    def property_enum(self, node, prop, depth=0):
        """The values that property `prop` may take somewhere under `node`
        (its "enum" or the "const"s of its alternatives), or []."""
        node = self.resolve(node)
        if depth > 12:
            return []
        if isinstance(node, dict):
            properties = node.get("properties", {})
            if prop in properties:
                values = self.values_of(properties[prop])
                if values:
                    return values
            for value in node.values():
                found = self.property_enum(value, prop, depth + 1)
                if found:
                    return found
        elif isinstance(node, list):
            for value in node:
                found = self.property_enum(value, prop, depth + 1)
                if found:
                    return found
        return []

    def values_of(self, node):
        node = self.resolve(node)
        if not isinstance(node, dict):
            return []
        if "enum" in node:
            return list(node["enum"])
        if "const" in node:
            return [node["const"]]
        values = []
        for key in ("oneOf", "anyOf"):
            for alternative in node.get(key, []):
                values += self.values_of(alternative)
        return values


class Report:
    """What the checks of some transcripts found: the failures' messages,
    the figures and the coverage, each row of it counted per column."""

    def __init__(self):
        self.coverage = collections.defaultdict(collections.Counter)
        self.failures = 0
        self.failed_lines = set()
        self.figures = collections.Counter()
        self.notes = []
        self.messages = []  # (place, lines): place orders them as the transcripts do

    def cover(self, column, row):
        self.coverage[row][column] += 1

    def merge(self, other):
        for row, counts in other.coverage.items():
            self.coverage[row].update(counts)
        self.failures += other.failures
        self.failed_lines |= other.failed_lines
        self.figures.update(other.figures)
        self.notes += other.notes
        self.messages += other.messages

    def add_failure(self, where, what, details=(), seq=0):
        path, order, number, test, direction, raw = where
        self.failures += 1
        self.failed_lines.add((path, number))
        lines = [f"FAILED {path} line {number} ({test}), {direction}: {raw}", f"  {what}"]
        lines += [f"    {line}" for line in details]
        self.messages.append(((order, number, seq), lines))


class Transcript:
    def __init__(self, path, column, order):
        self.path = path
        self.column = column
        self.order = order
        self.test = path.stem

    def where(self, number, record):
        direction = record.get("direction", "?")
        return (str(self.path), self.order, number, self.test, direction, excerpt(record.get("raw", "")))


class Checks:
    """The schema checks that the transcripts call for, gathered in batches
    that run here or in other processes (run_batch); the checks that need
    no schema fail straight away."""

    BATCH = 500

    def __init__(self, report):
        self.report = report
        self.batch = []
        self.seq = 0

    def fail(self, transcript, number, record, what):
        self.report.add_failure(transcript.where(number, record), what)

    def check(self, transcript, number, record, name, instance, raw=None, what=None, fallback=None,
              counted=None):
        """Asks for `instance` (or, given `raw`, the line it was parsed
        from) to be checked against definition `name`; when it fails, also
        against `fallback`, whose errors say more. `counted` names a figure
        that a pass adds one to."""
        self.seq += 1
        payload = (None, raw) if raw is not None else (instance, None)
        self.batch.append((self.seq, name, payload, fallback, what, counted, transcript.where(number, record)))

    def take(self):
        batch, self.batch = self.batch, []
        return batch


_worker_schema = None


def _start_worker(schema_path):
    global _worker_schema
    _worker_schema = Schema(schema_path)


def run_batch(batch):
    """Runs a batch of checks; returns the report of what they found."""
    schema = _worker_schema
    report = Report()
    for seq, name, (instance, raw), fallback, what, counted, where in batch:
        if raw is not None:
            instance = parse_strict(raw)
        passed = True
        for definition in (name, fallback):
            if definition is None:
                continue
            if not schema.has(definition):
                report.add_failure(where, f"the schema has no definition {definition}", seq=seq)
                passed = False
                break
            errors = schema.errors(definition, instance, raw)
            if not errors:
                break
            passed = False
            details = []
            for error in errors[:ERRORS_PER_CHECK]:
                details.append(f"{error.message[:300]}")
                details.append(f"  at {error.json_path}, schema path {schema.schema_path(definition, error)}")
            if len(errors) > ERRORS_PER_CHECK:
                details.append(f"({len(errors) - ERRORS_PER_CHECK} more errors)")
            report.add_failure(where, (what if definition == name and what else
                                       f"does not validate against {definition}"), details, seq)
        if passed and counted:
            report.figures[counted] += 1
    return report


def request_of(record):
    """The request object that an input record holds, or None with the
    reason it is none."""
    if "cut" in record:
        return None, f"a line of {record['cut']} bytes"
    if "rawBase64" in record:
        try:
            text = base64.b64decode(record["rawBase64"]).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            return None, "a line that is not UTF-8"
    else:
        text = record.get("raw", "")
    # The bridge takes a byte-order mark before a line as no part of it.
    if text.startswith("\ufeff"):
        text = text[1:]
    try:
        value = parse_strict(text)
    except ValueError as error:
        return None, f"not JSON ({error})"
    if not isinstance(value, dict):
        return None, "not a JSON object"
    return value, None


def check_transcript(checks, schema, transcript):
    """Reads one transcript, pairs its responses with the lines sent and
    asks for the checks of its lines; yields batches of checks as they
    fill."""
    report = checks.report
    column = transcript.column
    text = transcript.path.read_text(encoding="utf-8", errors="replace")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    elif lines:
        # The test program ended before it wrote its last record out.
        report.notes.append(f"{transcript.path}: its last record is cut off (not checked)")
        lines.pop()
    # The n-th response answers the n-th line sent, wherever the records of
    # the two directions fall between each other.
    requests = []
    replies = []
    for number, line in enumerate(lines, 1):
        try:
            record = json.loads(line)
        except ValueError:
            record = None
        if not isinstance(record, dict):
            checks.fail(transcript, number, {}, "the transcript's record is not a JSON object")
            continue
        if number == 1 and "direction" not in record:
            transcript.test = record.get("test", transcript.test)
            continue
        direction = record.get("direction")
        if direction == "in":
            report.figures["requests"] += 1
            requests.append((number, record))
        elif direction == "out":
            replies.append((number, record))
        else:
            checks.fail(transcript, number, record, f"unknown direction {direction!r}")
    answered = 0
    for number, record in replies:
        report.figures["output lines"] += 1
        if record.get("unterminated"):
            report.figures["unterminated output ends"] += 1
            continue
        if "cut" in record or "raw" not in record:
            checks.fail(transcript, number, record, "an output line too long to record, or not text")
            continue
        raw = record["raw"]
        try:
            line_value = parse_strict(raw)
        except ValueError as error:
            checks.fail(transcript, number, record, f"the bridge wrote a line that is not JSON: {error}")
            continue
        if len(checks.batch) >= checks.BATCH:
            yield checks.take()
        if not isinstance(line_value, dict):
            checks.check(transcript, number, record, "outputLine", line_value, raw)
            continue
        if "event" in line_value:
            report.figures["events"] += 1
            kind = str(line_value.get("event"))
            channel = str(line_value.get("channel")) if kind == "data" else None
            report.cover(column, ("event", kind, channel))
            # The event's own definition says more than outputLine's oneOf.
            checks.check(transcript, number, record, "outputLine", line_value, raw,
                         fallback={"data": "dataEvent", "can_frame": "canFrameEvent"}.get(kind))
            continue
        checks.check(transcript, number, record, "outputLine", line_value, raw)
        report.figures["responses"] += 1
        if answered >= len(requests):
            checks.fail(transcript, number, record,
                        "a response with no request left to answer (a line answered twice, or one not recorded)")
            continue
        request_number, request_record = requests[answered]
        answered += 1
        request, why_not = request_of(request_record)
        reply_id = line_value.get("id")
        if reply_id is not None or line_value.get("ok") is True:
            wanted = request.get("id") if request is not None else None
            if request is None or not same_json(reply_id, wanted):
                checks.fail(transcript, number, record,
                            f"its id does not answer the request of line {request_number} "
                            f"({why_not or 'id ' + json.dumps(wanted)[:80]}): the order of answers is broken")
                continue
        if line_value.get("ok") is True:
            action = request.get("action")
            if not isinstance(action, str) or action not in schema.actions:
                checks.fail(transcript, number, record,
                            f"a success for the request of line {request_number}, whose action "
                            f"{json.dumps(action)[:80]} the schema does not name")
                continue
            report.figures["successes"] += 1
            report.cover(column, ("result", action))
            checks.check(transcript, number, record, f"{action}.result", line_value.get("result"),
                         what=f"the result does not validate against {action}.result")
            checks.check(transcript, request_number, request_record, f"{action}.request", request,
                         what=f"a request answered with a success does not validate against "
                              f"{action}.request (answered on line {number})", counted="requests checked")
            report.cover(column, ("request", action))
        elif line_value.get("ok") is False:
            report.figures["failures"] += 1
            checks.check(transcript, number, record, "failure", line_value, raw)
            error = line_value.get("error")
            code = error.get("code") if isinstance(error, dict) else None
            if isinstance(code, str):
                report.cover(column, ("code", code))
        else:
            checks.fail(transcript, number, record, "a response that is neither a success nor a failure")
    report.figures["requests unanswered (the test ended first)"] += len(requests) - answered


def table(report, schema, columns):
    coverage = report.coverage
    rows = []
    gaps = []

    def row(label, key):
        counts = coverage.get(key, {})
        cells = [str(counts.get(c, 0)) for c in columns]
        seen = sum(counts.values()) > 0
        if not seen:
            gaps.append(label)
        mark = "" if seen else "NOT SEEN"
        if key[0] == "code" and key[1] not in schema.codes:
            mark = "NOT IN THE SCHEMA"
        rows.append((label, cells, mark))

    for action in schema.actions:
        row(f"{action} request", ("request", action))
        row(f"{action} result", ("result", action))
    for kind, channel in EVENT_KINDS:
        row(f"event {kind}" + (f" ({channel})" if channel else ""), ("event", kind, channel))
    known_events = {("event", k, c) for k, c in EVENT_KINDS}
    for key in sorted((k for k in coverage if k[0] == "event" and k not in known_events), key=str):
        row(f"event {key[1]}" + (f" ({key[2]})" if key[2] else ""), key)
    codes = list(schema.codes) + sorted({k[1] for k in coverage if k[0] == "code"} - set(schema.codes))
    for code in codes:
        row(f"code {code}", ("code", code))
    width = max(len(r[0]) for r in rows)
    widths = [max(len(c), 7) for c in columns]
    print("coverage (lines seen in each folder's transcripts):")
    print("  " + "".ljust(width) + "  " + "  ".join(c.rjust(w) for c, w in zip(columns, widths)))
    for label, cells, mark in rows:
        print("  " + label.ljust(width) + "  " + "  ".join(c.rjust(w) for c, w in zip(cells, widths))
              + (f"  {mark}" if mark else ""))
    if gaps:
        print(f"coverage gaps (reported, not failed): {len(gaps)} of {len(rows)} never seen: {', '.join(gaps)}")
    else:
        print(f"coverage: all {len(rows)} rows seen")


def transcripts_in(path):
    if path.is_file():
        return [path]
    return sorted(path.rglob("*.jsonl"))


def check_paths(schema, schema_path, paths, jobs):
    """Checks the transcripts of `paths`, a column of the table each;
    returns the report, the columns and whether every path held some."""
    columns = []
    for path in paths:
        name = path.name if path.is_dir() else path.stem
        while name in columns:
            name += "'"
        columns.append(name)
    complete = True
    files = []
    for path, column in zip(paths, columns):
        found = transcripts_in(path) if path.exists() else []
        if not found:
            print(f"validate_transcripts: no transcripts in {path}", file=sys.stderr)
            complete = False
        files += [(str(file), column) for file in found]
    # Read and paired here; the schema checks, which take the time, run in
    # `jobs` processes, batch by batch as the transcripts are read.
    report = Report()
    report.figures["transcripts"] = len(files)
    checks = Checks(report)
    # At most a few batches wait for a process: the reading stays just ahead.
    waiting = threading.Semaphore(4 * max(jobs, 1))

    def batches():
        for order, (file, column) in enumerate(files):
            for batch in check_transcript(checks, schema, Transcript(Path(file), column, order)):
                waiting.acquire()
                yield batch
        waiting.acquire()
        yield checks.take()

    results = Report()
    if jobs > 1:
        with multiprocessing.Pool(jobs, _start_worker, (schema_path,)) as pool:
            for part in pool.imap_unordered(run_batch, batches()):
                waiting.release()
                results.merge(part)
    else:
        _start_worker(schema_path)
        for batch in batches():
            waiting.release()
            results.merge(run_batch(batch))
    report.merge(results)
    report.messages.sort(key=lambda message: message[0])
    return report, columns, complete


def save(path, report, columns, complete):
    data = {
        "columns": columns, "complete": complete, "failures": report.failures,
        "failedLines": sorted(report.failed_lines), "figures": report.figures, "notes": report.notes,
        "messages": [lines for _, lines in report.messages],
        "coverage": [[list(row), counts] for row, counts in report.coverage.items()],
    }
    Path(path).write_text(json.dumps(data))


def load(path):
    data = json.loads(Path(path).read_text())
    report = Report()
    report.failures = data["failures"]
    report.failed_lines = {tuple(line) for line in data["failedLines"]}
    report.figures.update(data["figures"])
    report.notes = data["notes"]
    report.messages = [((n,), lines) for n, lines in enumerate(data["messages"])]
    for row, counts in data["coverage"]:
        report.coverage[tuple(row)].update(counts)
    return report, data["columns"], data["complete"]


def main(argv=None):
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--schema", default=str(DEFAULT_SCHEMA), help=f"the schema (default {DEFAULT_SCHEMA})")
    arguments.add_argument("--jobs", type=int, default=1, help="processes that run the checks (default 1)")
    arguments.add_argument("--save", metavar="FILE",
                           help="also keep what was found in FILE, for a later --merge")
    arguments.add_argument("--merge", metavar="FILE", action="append", default=[],
                           help="take in what an earlier --save kept, before the paths' own (repeatable)")
    arguments.add_argument("paths", nargs="*", help="folders of transcripts, or transcript files")
    args = arguments.parse_args(argv)
    if not args.paths and not args.merge:
        arguments.error("give folders of transcripts or --merge")
    try:
        schema = Schema(args.schema)
    except SchemaError as error:
        print(f"validate_transcripts: {error}", file=sys.stderr)
        return 2
    report = Report()
    columns = []
    complete = True
    parts = []
    for file in args.merge:
        try:
            parts.append(load(file))
        except (OSError, ValueError, KeyError) as error:
            print(f"validate_transcripts: cannot take in {file}: {error}", file=sys.stderr)
            complete = False
    if args.paths:
        parts.append(check_paths(schema, args.schema, [Path(p) for p in args.paths], args.jobs))
    for order, (part, part_columns, part_complete) in enumerate(parts):
        part.messages = [((order,) + place, lines) for place, lines in part.messages]
        report.merge(part)
        columns += [c for c in part_columns if c not in columns]
        complete = complete and part_complete
    if args.save:
        save(args.save, report, columns, complete)
    for _, lines in sorted(report.messages, key=lambda message: message[0]):
        for line in lines:
            print(line)
    for note in report.notes:
        print(f"note: {note}")
    figures = report.figures
    print(f"{figures['transcripts']} transcripts, {figures['requests']} lines sent and {figures['output lines']} "
          f"written back: {figures['responses']} responses ({figures['successes']} successes, "
          f"{figures['failures']} failures) and {figures['events']} events checked; {figures['requests checked']} "
          f"requests checked (those answered with a success); {figures['unterminated output ends']} output ends "
          f"without a line feed (a line broken, or not read to its end) and "
          f"{figures['requests unanswered (the test ended first)']} unanswered requests not checked")
    table(report, schema, columns)
    if report.failures:
        print(f"validate_transcripts: {len(report.failed_lines)} lines do not validate against {schema.path} "
              f"({report.failures} failed checks)")
        return 1
    if not complete:
        return 2
    print(f"validate_transcripts: every line validates against {schema.path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
