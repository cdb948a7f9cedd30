"""Reads an HTTP reply body from standard input and checks that it is JSON.

Prints "ok" and, with a key argument, the number of list items and the total
length of that key's texts; else the parse error."""
import json
import sys

data = sys.stdin.buffer.read()
try:
    doc = json.loads(data.decode("utf-8"))
except Exception as e:  # noqa: BLE001 - the error is the result
    print("bad json:", e, data[:200])
    sys.exit(0)
if len(sys.argv) > 1:
    key = sys.argv[1]
    items = doc if isinstance(doc, list) else [doc]
    print("ok", len(items), sum(len(i.get(key, "")) for i in items))
else:
    print("ok")
