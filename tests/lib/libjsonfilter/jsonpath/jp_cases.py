#!/usr/bin/env python3
"""Checks JSONPath answers against plain indexing of the same document.

argv: document file, cases file. The cases file is a JSON list of
[query, python expression over d, answer text or null]. An expression gives
the expected values in order; the answer's lines must equal them: a string
as it is, null as an empty line, anything else as JSON of the same value and
kind. Prints one line per mismatch."""
import json, sys

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b

def line_ok(line, v):
    if v is None:
        return line == ""
    if isinstance(v, str):
        return line == v
    try:
        return same(json.loads(line), v)
    except ValueError:
        return False

d = json.load(open(sys.argv[1], encoding="utf-8"))
for query, expr, got in json.load(open(sys.argv[2], encoding="utf-8")):
    want = eval(expr, {"d": d})
    if not want:
        ok = got is None
    else:
        lines = got.split("\n") if got is not None else []
        ok = len(lines) == len(want) and all(line_ok(l, v) for l, v in zip(lines, want))
    if not ok:
        print("%s: got %r, want %r" % (query, got, want))
