#!/usr/bin/python3
"""Checks the tests' protocol transcripts against the protocol's JSON Schema.

    validate_transcripts.py [--schema FILE] FOLDER|FILE ...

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
used, 0 otherwise.

Runs on Debian's /usr/bin/python3 with python3-jsonschema (4.10).
"""

import argparse
import base64
import collections
import json
import multiprocessing
import os
import sys
from pathlib import Path

import jsonschema
from jsonschema import validators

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
        self.cls = cls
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

    def __init__(self, schema):
        self.schema = schema
        self.coverage = collections.defaultdict(collections.Counter)
        self.failures = 0
        self.failed_lines = set()
        self.figures = collections.Counter()
        self.notes = []
        self.messages = []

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

    def fail(self, transcript, number, record, what, details=()):
        self.failures += 1
        self.failed_lines.add((str(transcript.path), number))
        direction = record.get("direction", "?") if isinstance(record, dict) else "?"
        raw = record.get("raw", "") if isinstance(record, dict) else ""
        self.messages.append(f"FAILED {transcript.path} line {number} ({transcript.test}), {direction}: {excerpt(raw)}")
        self.messages.append(f"  {what}")
        for line in details:
            self.messages.append(f"    {line}")

    def check(self, transcript, number, record, name, instance, raw=None, what=None):
        """Validates `instance` against definition `name`; true when it does."""
        if not self.schema.has(name):
            self.fail(transcript, number, record, f"the schema has no definition {name}")
            return False
        errors = self.schema.errors(name, instance, raw)
        if not errors:
            return True
        details = []
        for error in errors[:ERRORS_PER_CHECK]:
            details.append(f"{error.message[:300]}")
            details.append(f"  at {error.json_path}, schema path {self.schema.schema_path(name, error)}")
        if len(errors) > ERRORS_PER_CHECK:
            details.append(f"({len(errors) - ERRORS_PER_CHECK} more errors)")
        self.fail(transcript, number, record, what or f"does not validate against {name}", details)
        return False


class Transcript:
    def __init__(self, path, column):
        self.path = path
        self.column = column
        self.test = path.stem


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


def check_transcript(report, transcript):
    schema = report.schema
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
            report.fail(transcript, number, {}, "the transcript's record is not a JSON object")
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
            report.fail(transcript, number, record, f"unknown direction {direction!r}")
    answered = 0
    for number, record in replies:
        report.figures["output lines"] += 1
        if record.get("unterminated"):
            report.figures["unterminated output ends"] += 1
            continue
        if "cut" in record or "raw" not in record:
            report.fail(transcript, number, record, "an output line too long to record, or not text")
            continue
        raw = record["raw"]
        try:
            line_value = parse_strict(raw)
        except ValueError as error:
            report.fail(transcript, number, record, f"the bridge wrote a line that is not JSON: {error}")
            continue
        valid_line = report.check(transcript, number, record, "outputLine", line_value, raw)
        if not isinstance(line_value, dict):
            continue
        if "event" in line_value:
            report.figures["events"] += 1
            kind = str(line_value.get("event"))
            channel = str(line_value.get("channel")) if kind == "data" else None
            report.cover(column, ("event", kind, channel))
            if not valid_line:
                definition = {"data": "dataEvent", "can_frame": "canFrameEvent"}.get(kind)
                if definition:
                    report.check(transcript, number, record, definition, line_value, raw)
            continue
        report.figures["responses"] += 1
        if answered >= len(requests):
            report.fail(transcript, number, record,
                        "a response with no request left to answer (a line answered twice, or one not recorded)")
            continue
        request_number, request_record = requests[answered]
        answered += 1
        request, why_not = request_of(request_record)
        reply_id = line_value.get("id")
        if reply_id is not None or line_value.get("ok") is True:
            wanted = request.get("id") if request is not None else None
            if request is None or not same_json(reply_id, wanted):
                report.fail(transcript, number, record,
                            f"its id does not answer the request of line {request_number} "
                            f"({why_not or 'id ' + json.dumps(wanted)[:80]}): the order of answers is broken")
                continue
        if line_value.get("ok") is True:
            action = request.get("action")
            if not isinstance(action, str) or action not in schema.actions:
                report.fail(transcript, number, record,
                            f"a success for the request of line {request_number}, whose action "
                            f"{json.dumps(action)[:80]} the schema does not name")
                continue
            report.figures["successes"] += 1
            report.cover(column, ("result", action))
            report.check(transcript, number, record, f"{action}.result", line_value.get("result"),
                         what=f"the result does not validate against {action}.result")
            if report.check(transcript, request_number, request_record, f"{action}.request", request,
                            what=f"a request answered with a success does not validate against "
                                 f"{action}.request (answered on line {number})"):
                report.figures["requests checked"] += 1
            report.cover(column, ("request", action))
        elif line_value.get("ok") is False:
            report.figures["failures"] += 1
            report.check(transcript, number, record, "failure", line_value, raw)
            error = line_value.get("error")
            code = error.get("code") if isinstance(error, dict) else None
            if isinstance(code, str):
                report.cover(column, ("code", code))
        else:
            report.fail(transcript, number, record, "a response that is neither a success nor a failure")
    report.figures["requests unanswered (the test ended first)"] += len(requests) - answered


def table(report, columns):
    schema = report.schema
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


_worker_schema = None


def _start_worker(schema_path):
    global _worker_schema
    _worker_schema = Schema(schema_path)


def _check_file(job):
    path, column = job
    report = Report(_worker_schema)
    check_transcript(report, Transcript(Path(path), column))
    report.schema = None  # each process has its own
    return report


def main(argv=None):
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--schema", default=str(DEFAULT_SCHEMA), help=f"the schema (default {DEFAULT_SCHEMA})")
    arguments.add_argument("--jobs", type=int, default=1, help="transcripts checked at once (default 1)")
    arguments.add_argument("paths", nargs="+", help="folders of transcripts, or transcript files")
    args = arguments.parse_args(argv)
    try:
        schema = Schema(args.schema)
    except SchemaError as error:
        print(f"validate_transcripts: {error}", file=sys.stderr)
        return 2
    paths = [Path(p) for p in args.paths]
    columns = []
    for path in paths:
        name = path.name if path.is_dir() else path.stem
        while name in columns:
            name += "'"
        columns.append(name)
    status = 0
    jobs = []
    for path, column in zip(paths, columns):
        found = transcripts_in(path) if path.exists() else []
        if not found:
            print(f"validate_transcripts: no transcripts in {path}", file=sys.stderr)
            status = 2
        jobs += [(str(file), column) for file in found]
    report = Report(schema)
    if args.jobs > 1 and len(jobs) > 1:
        # The largest first, so that no process is left with one at the end.
        by_size = sorted(jobs, key=lambda job: -os.path.getsize(job[0]))
        with multiprocessing.Pool(args.jobs, _start_worker, (args.schema,)) as pool:
            done = dict(zip(by_size, pool.map(_check_file, by_size, chunksize=1)))
        parts = [done[job] for job in jobs]
    else:
        _start_worker(args.schema)
        parts = [_check_file(job) for job in jobs]
    for part in parts:
        report.merge(part)
    for message in report.messages:
        print(message)
    for note in report.notes:
        print(f"note: {note}")
    figures = report.figures
    print(f"{len(jobs)} transcripts, {figures['requests']} lines sent and {figures['output lines']} written back: "
          f"{figures['responses']} responses ({figures['successes']} successes, {figures['failures']} failures) and "
          f"{figures['events']} events checked; {figures['requests checked']} requests checked (those answered "
          f"with a success); {figures['unterminated output ends']} output ends without a line feed (a line "
          f"broken, or not read to its end) and "
          f"{figures['requests unanswered (the test ended first)']} unanswered requests not checked")
    table(report, columns)
    if report.failures:
        print(f"validate_transcripts: {len(report.failed_lines)} lines do not validate against {schema.path} "
              f"({report.failures} failed checks)")
        return 1
    if status == 0:
        print(f"validate_transcripts: every line validates against {schema.path}")
    return status


if __name__ == "__main__":
    sys.exit(main())
