#!/usr/bin/env python3
"""Prints how many tests a CTest run skipped and why, grouped by reason.

Reads the JUnit file that `ctest --output-junit` wrote; the reason of a
skipped GoogleTest case is the message given to GTEST_SKIP(), which the
test's output carries on the lines after "...: Skipped".
"""
import collections
import sys
import xml.etree.ElementTree as ET


def reason_of(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            words = []
            for rest in lines[i + 1:]:
                if rest.startswith("[  SKIPPED ]") or not rest.strip():
                    break
                words.append(rest.strip())
            return " ".join(words) or "(no reason given)"
    return "(no reason given)"


def main(argv):
    if len(argv) < 2:
        print("usage: skip-summary.py <junit.xml> [title]", file=sys.stderr)
        return 2
    title = argv[2] if len(argv) > 2 else "tests"
    try:
        root = ET.parse(argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"skip summary: cannot read {argv[1]}: {e}", file=sys.stderr)
        return 1
    total = 0
    groups = collections.defaultdict(list)
    for case in root.iter("testcase"):
        total += 1
        if case.find("skipped") is None or case.get("status") == "disabled":
            continue
        out = case.findtext("system-out") or ""
        groups[reason_of(out)].append(case.get("name", "?"))
    skipped = sum(len(v) for v in groups.values())
    print(f"{title}: {skipped} of {total} skipped" + (":" if skipped else "."))
    for reason, names in sorted(groups.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        print(f"  {len(names):4d}  {reason}")
        for name in sorted(names):
            print(f"          {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
