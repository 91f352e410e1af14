#!/usr/bin/env python3
"""Writes brisolt_native_io_client/types.py, the TypedDicts of the protocol, from its JSON Schema.

    generate_types.py           rewrite the file
    generate_types.py --check   fail (status 1) when the committed file differs

For each action A the schema's "A.request" gives ARequest (the fields the
client sends besides "id" and "action") and "A.result" gives AResult; the
other object definitions (events, lines, blocks) keep their own names.
"""

import argparse
import difflib
import json
import keyword
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "protocol", "brisolt_native_io.schema.json")
OUTPUT = os.path.join(HERE, "brisolt_native_io_client", "types.py")

# Field conversions: what the bridge accepts for such a field.
CONVERSIONS = {
    "id": "Any",
    "text": "Union[str, int, float]",
    "number": "Union[float, int, bool, str]",
    "integer": "Union[int, float, bool, str]",
    "flag": "Any",
    "base64Payload": "Union[str, int]",
    "base64": "str",
    "message": "str",
    "code": "Code",
}
# Definitions that are no object of their own.
SKIPPED = {"request", "outputLine"}
# Names that would hide a builtin or read badly.
RENAMED = {"error": "ErrorObject", "success": "SuccessLine", "failure": "FailureLine"}


def class_name(definition):
    if definition in RENAMED:
        return RENAMED[definition]
    if "." in definition:
        action, part = definition.split(".")
        return "".join(w.capitalize() for w in action.split("_")) + part.capitalize()
    return definition[0].upper() + definition[1:]


def ref_name(ref):
    return ref.rsplit("/", 1)[-1]


class Generator:
    def __init__(self, schema):
        self.definitions = schema["definitions"]
        self.emitted = set()
        self.blocks = []

    def python_type(self, node):
        if "$ref" in node:
            name = ref_name(node["$ref"])
            if name in CONVERSIONS:
                return CONVERSIONS[name]
            self.emit(name)
            return class_name(name)
        all_of = node.get("allOf")
        if all_of and len(all_of) == 1 and "$ref" in all_of[0]:
            return self.python_type(all_of[0])
        if "const" in node:
            return self.literal([node["const"]])
        if "enum" in node:
            return self.literal(node["enum"])
        kinds = node.get("type")
        if kinds is None:
            return "Any"
        if not isinstance(kinds, list):
            kinds = [kinds]
        names = [self.simple_type(kind, node) for kind in kinds]
        if len(names) == 2 and "None" in names:
            names.remove("None")
            return "Optional[{}]".format(names[0])
        return names[0] if len(names) == 1 else "Union[{}]".format(", ".join(names))

    def simple_type(self, kind, node):
        if kind == "array":
            items = node.get("items")
            return "List[{}]".format(self.python_type(items) if items else "Any")
        return {"string": "str", "integer": "int", "number": "float", "boolean": "bool",
                "null": "None", "object": "Dict[str, Any]"}[kind]

    @staticmethod
    def literal(values):
        if all(isinstance(v, (str, int, bool)) for v in values):
            return "Literal[{}]".format(", ".join(json.dumps(v) if isinstance(v, str) else repr(v)
                                                  for v in values))
        if all(isinstance(v, list) and all(type(i) is int for i in v) for v in values):
            return "List[int]"
        return "Any"

    def emit(self, name):
        if name in self.emitted or name in SKIPPED or name in CONVERSIONS:
            return
        node = self.definitions[name]
        if node.get("type") != "object" or "properties" not in node:
            return
        self.emitted.add(name)
        is_request = name.endswith(".request")
        required = set(node.get("required", []))
        fields = []
        for key, prop in node["properties"].items():
            if is_request and key in ("id", "action"):
                continue
            fields.append((key, self.python_type(prop), key in required and not is_request))
        self.blocks.append(self.render(name, node, fields))

    def render(self, name, node, fields):
        cls = class_name(name)
        title = node.get("title", name)
        doc = "The fields of a {} (the client adds \"id\" and \"action\")".format(title) \
            if name.endswith(".request") else "The {}".format(title)
        must = [f for f in fields if f[2]]
        may = [f for f in fields if not f[2]]
        if any(not k.isidentifier() or keyword.iskeyword(k) for k, _, _ in fields):
            raise SystemExit("field names of {} are no Python identifiers".format(name))
        lines = []
        if must and may:
            lines.append("class _{}Required(TypedDict):".format(cls))
            lines += ["    {}: {}".format(k, t) for k, t, _ in must]
            lines += ["", "", "class {}(_{}Required, total=False):".format(cls, cls)]
            lines.append('    """{}."""'.format(doc))
            lines += ["    {}: {}".format(k, t) for k, t, _ in may]
        else:
            total = "" if must or not fields else ", total=False"
            lines.append("class {}(TypedDict{}):".format(cls, total))
            lines.append('    """{}."""'.format(doc))
            lines += ["    {}: {}".format(k, t) for k, t, _ in fields]
        return "\n".join(lines)


def generate(schema):
    gen = Generator(schema)
    definitions = schema["definitions"]
    actions = [n[: -len(".request")] for n in definitions if n.endswith(".request")]
    codes = definitions["code"]["enum"]
    for name in definitions:
        if "." not in name:
            gen.emit(name)
    for action in actions:
        gen.emit(action + ".request")
        gen.emit(action + ".result")
    out = [
        '"""The protocol\'s requests, results and events as TypedDicts.',
        "",
        "Generated by clients/python/generate_types.py from protocol/brisolt_native_io.schema.json;",
        "do not edit (generate_types.py --check finds drift).",
        '"""',
        "",
        "from typing import Any, Dict, List, Literal, Optional, TypedDict, Union",
        "",
        "Code = Literal[{}]".format(", ".join(json.dumps(c) for c in codes)),
        "",
        "ACTIONS = (",
    ]
    out += ['    "{}",'.format(a) for a in actions]
    out += [")", ""]
    for block in gen.blocks:
        out += ["", block, ""]
    out += ["", "class ProtocolErrorEvent(TypedDict):",
            '    """What the client reports for a failure line with a null id."""',
            "    event: Literal[\"protocolError\"]",
            "    error: ErrorObject", ""]
    out += ["", "REQUEST_TYPES = {"]
    out += ['    "{}": {},'.format(a, class_name(a + ".request")) for a in actions]
    out += ["}", "", "RESULT_TYPES = {"]
    out += ['    "{}": {},'.format(a, class_name(a + ".result")) for a in actions]
    out += ["}", ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail when the committed file differs")
    parser.add_argument("--schema", default=SCHEMA)
    parser.add_argument("--output", default=OUTPUT)
    args = parser.parse_args()
    with open(args.schema, encoding="utf-8") as f:
        text = generate(json.load(f))
    if args.check:
        try:
            with open(args.output, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = ""
        if current != text:
            sys.stdout.writelines(difflib.unified_diff(
                current.splitlines(True), text.splitlines(True), args.output, "generated"))
            print("{} is not what the schema gives: run {}".format(args.output, sys.argv[0]),
                  file=sys.stderr)
            return 1
        return 0
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
