#!/usr/bin/env python3
# Compares the request trace lines of two runs of test_libyxd made with
# YXD_TRACE_CAPTURE=file (see env.cpp): per test, the lines with what varies
# from run to run (measured times, scratch folders, ports, session ids)
# replaced by marks, as sorted lists. Tests whose lines differ between two
# runs of the same build (give them with --flaky RUN_A RUN_B) are compared by
# the set of the shapes of their lines (numbers as N) only.
#
#   trace_compare.py BEFORE AFTER [--flaky RUN_A RUN_B]
# Prints the number of lines compared and every difference; exit 1 when any.
import re
import sys

SUBS = [
    (re.compile(r"time=\[[0-9]+ ms\]|time=\[[0-9]+\.[0-9]+ s\]"), "time=[T]"),
    (re.compile(r"/tmp/[A-Za-z0-9_.-]+"), "/tmp/X"),
    (re.compile(r"(127\.0\.0\.1|localhost|\[::1\]):[0-9]+"), r"\1:P"),
    (re.compile(r"\b[0-9a-f]{16}\b"), "ID"),
]


def load(path):
    tests, cur = {}, "(before the first test)"
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# "):
                cur = line[2:]
                tests.setdefault(cur, [])
                continue
            level, _, text = line.partition(" ")
            # Only timing makes a success a warning.
            if level == "4":
                level = "7"
            for rx, to in SUBS:
                text = rx.sub(to, text)
            tests.setdefault(cur, []).append(level + " " + text)
    return {k: sorted(v) for k, v in tests.items()}


def main():
    args = sys.argv[1:]
    flaky = set()
    if "--flaky" in args:
        i = args.index("--flaky")
        a, b = load(args[i + 1]), load(args[i + 2])
        flaky = {t for t in set(a) | set(b) if a.get(t) != b.get(t)}
        args = args[:i]
    before, after = load(args[0]), load(args[1])
    diffs, compared, shapes = 0, 0, 0
    for t in sorted(set(before) | set(after)):
        x, y = before.get(t, []), after.get(t, [])
        if t in flaky:
            # Races and random names: the shapes of the lines (numbers as N)
            # that occur.
            x = sorted({re.sub(r"[0-9]+", "N", l) for l in x})
            y = sorted({re.sub(r"[0-9]+", "N", l) for l in y})
            shapes += len(x)
        else:
            compared += len(x)
        if x != y:
            diffs += 1
            print("DIFF", t, "flaky" if t in flaky else "")
            for l in sorted(set(x) - set(y))[:10]:
                print("  -", l)
            for l in sorted(set(y) - set(x))[:10]:
                print("  +", l)
            if set(x) == set(y):
                print("  (same lines, other counts)")
    print("tests %d, lines compared one by one %d; %d tests compared by line shapes (%d shapes);"
          " tests differing %d" % (len(set(before) | set(after)), compared, len(flaky), shapes,
                                   diffs))
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main())
