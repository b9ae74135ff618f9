#!/usr/bin/env python3
"""Checks JSON documents against a JSON Schema (2020-12) with python's jsonschema.

usage: validate_results.py SCHEMA DOCUMENT
       validate_results.py --batch MANIFEST

The first form prints the errors of DOCUMENT, a line "path: message" each, and
exits with status 0 when it is valid, 1 when it is not. The second validates
every pair of the JSON list MANIFEST ([{"schema": path, "document": path}, ...])
in this one process and prints a JSON list with the errors of each pair, in
order: [[{"path": [...], "message": "..."}, ...], ...]. The tests compare
their own validator with this one that way. Exit status 2 when the jsonschema
module is missing (Debian package python3-jsonschema).
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(2)

_validators = {}


def errors_of(schema_path, document_path):
    if schema_path not in _validators:
        with open(schema_path, encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        _validators[schema_path] = jsonschema.Draft202012Validator(schema)
    with open(document_path, encoding="utf-8") as f:
        document = json.load(f)
    errors = _validators[schema_path].iter_errors(document)
    return sorted(errors, key=lambda e: [str(p) for p in e.absolute_path])


def main() -> int:
    if sys.argv[1] == "--batch":
        with open(sys.argv[2], encoding="utf-8") as f:
            manifest = json.load(f)
        found = [[{"path": list(e.absolute_path), "message": e.message}
                  for e in errors_of(pair["schema"], pair["document"])] for pair in manifest]
        json.dump(found, sys.stdout)
        return 0
    errors = errors_of(sys.argv[1], sys.argv[2])
    for error in errors:
        where = "/".join(str(p) for p in error.absolute_path) or "(document)"
        print(f"{where}: {error.message}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
