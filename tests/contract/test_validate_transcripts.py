#!/usr/bin/python3
"""Tests of validate_transcripts.py against a small schema of its own
(fixtures/schema.json, with the protocol schema's definition names).

    /usr/bin/python3 tests/contract/test_validate_transcripts.py
"""

import contextlib
import io
import json
import sys
import tempfile
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import validate_transcripts  # noqa: E402

FIXTURES = HERE / "fixtures"
SCHEMA = FIXTURES / "schema.json"

STATUS_RESULT = '{"platform":"linux","runtimeVersion":"brisolt_native_io 0.1.0"}'
NOT_ALLOWLISTED = '{"code":"NATIVE_IO_ERROR","message":"Native I/O action is not allowlisted."}'
NOT_JSON = '{"code":"NATIVE_IO_ERROR","message":"Request line is not valid JSON: syntax error."}'


def sent(raw, **more):
    return {"direction": "in", "raw": raw, **more}


def wrote(raw, **more):
    return {"direction": "out", "raw": raw, **more}


def run(*arguments):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        status = validate_transcripts.main(list(arguments))
    return status, out.getvalue()


class TranscriptCases(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def check(self, records, schema=SCHEMA):
        path = Path(self.folder.name) / "Suite.Case.jsonl"
        lines = [{"test": "Suite.Case", "program": "brisolt_native_io", "arguments": []}] + records
        path.write_text("".join(json.dumps(r) + "\n" for r in lines))
        return run("--schema", str(schema), self.folder.name)

    def test_wrong_lines_put_in_on_purpose_fail_naming_the_line_and_the_schema_path(self):
        for fixture, fragments in [
            ("missing_key.jsonl", [
                "missing_key.jsonl line 5 (Fixture.ResultMissingAKey)",
                "the result does not validate against status.result",
                "'runtimeVersion' is a required property",
                "schema path #/definitions/status.result/required",
            ]),
            ("unknown_code.jsonl", [
                "unknown_code.jsonl line 3 (Fixture.CodeOutsideTheEight)",
                "does not validate against failure",
                "'SERIAL_UNAVAILABLE' is not one of",
                "at $.error.code, schema path #/definitions/failure/properties/error/properties/code/enum",
                "code SERIAL_UNAVAILABLE",
                "NOT IN THE SCHEMA",
            ]),
        ]:
            with self.subTest(fixture):
                status, out = run("--schema", str(SCHEMA), str(FIXTURES / fixture))
                self.assertEqual(status, 1, out)
                for fragment in fragments:
                    self.assertIn(fragment, out)
                self.assertIn("validate_transcripts: 1 lines do not validate", out)

    def test_checks_run_in_several_processes_report_as_one(self):
        files = [str(FIXTURES / "missing_key.jsonl"), str(FIXTURES / "unknown_code.jsonl")]
        alone = run("--schema", str(SCHEMA), *files)
        shared = run("--schema", str(SCHEMA), "--jobs", "3", *files)
        self.assertEqual(alone[0], 1)
        self.assertEqual(shared, alone)

    def test_reports_kept_apart_and_merged_give_the_same_table(self):
        files = [str(FIXTURES / "missing_key.jsonl"), str(FIXTURES / "unknown_code.jsonl")]
        alone = run("--schema", str(SCHEMA), *files)
        kept = Path(self.folder.name) / "missing_key.report.json"
        self.assertEqual(run("--schema", str(SCHEMA), "--save", str(kept), files[0])[0], 1)
        merged = run("--schema", str(SCHEMA), "--merge", str(kept), files[1])
        self.assertEqual(merged, alone)
        self.assertEqual(run("--schema", str(SCHEMA), "--merge", str(kept) + ".missing")[0], 2)

    def test_a_conversation_that_keeps_to_the_protocol_passes(self):
        long_line = {"direction": "in", "raw": "x" * 256, "cut": 300 * 2**20}
        status, out = self.check([
            sent('{"id":1,"action":"status"}'),
            wrote('{"event":"data","channel":"serial","data":"AAE="}'),
            wrote('{"id":1,"ok":true,"result":' + STATUS_RESULT + "}"),
            # Ids repeat; the answers come in the order of the lines.
            sent('{"id":1,"action":"nope"}'),
            sent('{"id":1,"action":"write_serial","data":"AAE="}'),
            wrote('{"id":1,"ok":false,"error":' + NOT_ALLOWLISTED + "}"),
            wrote('{"event":"can_frame","id":291,"data":"AQI="}'),
            wrote('{"id":1,"ok":true,"result":{"written":2}}'),
            # Lines that are no request are answered with "id" null.
            sent('{"id":7,'),
            wrote('{"id":null,"ok":false,"error":' + NOT_JSON + "}"),
            long_line,
            wrote('{"id":null,"ok":false,"error":' + NOT_JSON + "}"),
            sent("", rawBase64="/w=="),
            wrote('{"id":null,"ok":false,"error":' + NOT_JSON + "}"),
            sent("[" * 5000 + "]" * 5000),
            wrote('{"id":null,"ok":false,"error":' + NOT_JSON + "}"),
            # A byte-order mark before a line is no part of it.
            sent('\ufeff{"id":"b","action":"disconnect_serial"}'),
            wrote('{"id":"b","ok":true,"result":{"disconnected":true}}'),
            # The test ended before these were answered or whole.
            sent('{"id":9,"action":"status"}', unterminated=True),
            wrote('{"event":"data","chan', unterminated=True),
        ])
        self.assertEqual(status, 0, out)
        self.assertIn("every line validates", out)
        self.assertRegex(out, r"status request +1\n")
        self.assertRegex(out, r"write_serial result +1\n")
        self.assertRegex(out, r"event data \(serial\) +1\n")
        self.assertRegex(out, r"event data \(ble\) +0  NOT SEEN\n")
        self.assertRegex(out, r"code NATIVE_IO_TIMEOUT +0  NOT SEEN\n")
        self.assertIn("coverage gaps (reported, not failed)", out)
        self.assertIn("1 output ends without a line feed (a line broken, or not read to its end) and 1 "
                      "unanswered requests", out)

    def test_lines_that_break_the_protocol_fail(self):
        ok_status = '{"id":1,"ok":true,"result":' + STATUS_RESULT + "}"
        cases = [
            ("a result with a key too many", [
                sent('{"id":1,"action":"disconnect_serial"}'),
                wrote('{"id":1,"ok":true,"result":{"disconnected":true,"port":"x"}}'),
            ], ["against disconnect_serial.result", "Additional properties are not allowed"]),
            ("a success for a request that its action's definition refuses", [
                sent('{"id":1,"action":"write_serial","data":""}'),
                wrote('{"id":1,"ok":true,"result":{"written":1}}'),
            ], ["line 2 ", "does not validate against write_serial.request (answered on line 3)",
                "schema path #/definitions/write_serial.request/properties/data/minLength"]),
            ("an answer out of order", [
                sent('{"id":1,"action":"status"}'),
                sent('{"id":2,"action":"status"}'),
                wrote(ok_status.replace('"id":1', '"id":2')),
            ], ["its id does not answer the request of line 2", "order of answers is broken"]),
            ("a success for a line that is no request", [
                sent("{oops"),
                wrote(ok_status.replace('"id":1', '"id":null')),
            ], ["does not answer the request of line 2 (not JSON"]),
            ("an answer with no request", [
                sent('{"id":1,"action":"status"}'),
                wrote(ok_status),
                wrote(ok_status),
            ], ["a response with no request left to answer"]),
            ("a success for an action the schema does not name", [
                sent('{"id":1,"action":"scan_usb"}'),
                wrote('{"id":1,"ok":true,"result":{}}'),
            ], ['whose action "scan_usb" the schema does not name']),
            ("an event of an unknown channel", [
                wrote('{"event":"data","channel":"usb","data":"AA=="}'),
            ], ["does not validate against dataEvent", "'usb' is not one of ['ble', 'serial']",
                "schema path #/definitions/dataEvent/properties/channel/enum"]),
            ("an output line that is not JSON", [
                wrote('{"id":1,"ok":true'),
            ], ["the bridge wrote a line that is not JSON"]),
            ("an output line too long to record", [
                wrote("{" * 256, cut=2**21),
            ], ["an output line too long to record"]),
        ]
        for name, records, fragments in cases:
            with self.subTest(name):
                status, out = self.check(records)
                self.assertEqual(status, 1, out)
                self.assertIn("Suite.Case.jsonl line", out)
                self.assertIn("(Suite.Case)", out)
                for fragment in fragments:
                    self.assertIn(fragment, out)

    def test_a_transcript_whose_last_record_was_cut_off_is_checked_up_to_it(self):
        path = Path(self.folder.name) / "Suite.Killed.jsonl"
        path.write_text(json.dumps(sent('{"id":1,"action":"status"}')) + "\n" + '{"direction":"out","raw":"{\\"id')
        status, out = run("--schema", str(SCHEMA), self.folder.name)
        self.assertEqual(status, 0, out)
        self.assertIn("its last record is cut off", out)

    def test_a_schema_without_the_envelope_or_a_folder_without_transcripts_cannot_be_used(self):
        partial = Path(self.folder.name) / "partial.json"
        document = json.loads(SCHEMA.read_text())
        del document["definitions"]["outputLine"]
        partial.write_text(json.dumps(document))
        status, out = run("--schema", str(partial), str(FIXTURES))
        self.assertEqual(status, 2, out)
        self.assertIn("has no definition of outputLine", out)
        empty = Path(self.folder.name) / "empty"
        empty.mkdir()
        status, out = run("--schema", str(SCHEMA), str(empty))
        self.assertEqual(status, 2, out)
        self.assertIn(f"no transcripts in {empty}", out)

    def test_a_schema_that_breaks_its_draft_is_refused(self):
        broken = Path(self.folder.name) / "broken.json"
        document = json.loads(SCHEMA.read_text())
        document["definitions"]["success"]["required"] = "id"
        broken.write_text(json.dumps(document))
        status, out = run("--schema", str(broken), str(FIXTURES))
        self.assertEqual(status, 2, out)
        self.assertIn("is not a valid schema of its draft", out)


if __name__ == "__main__":
    unittest.main()
