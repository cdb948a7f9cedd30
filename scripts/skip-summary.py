#!/usr/bin/env python3
"""Prints how many test cases a run skipped and why, grouped by reason.

Usage: skip-summary.py <report or folder> [title]

Reads GoogleTest's XML reports (every *.xml of a folder; test.sh has each
CTest entry write one with --gtest_output=xml), or the JUnit file that
`ctest --output-junit` wrote. The reason of a skipped GoogleTest case is the
message given to GTEST_SKIP().
"""
import collections
import os
import sys
import xml.etree.ElementTree as ET


def reason_from_output(output):
    """The reason in a case's printed output (CTest's JUnit file)."""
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


def reason_from_message(message):
    """The reason in GoogleTest's <skipped message="file:line\\nreason">."""
    lines = (message or "").splitlines()
    words = [l.strip() for l in lines[1:] if l.strip()]
    return " ".join(words) or "(no reason given)"


def cases(path):
    """Yields (name, skipped, reason) of every case in one report."""
    root = ET.parse(path).getroot()
    gtest = root.tag == "testsuites" and root.find("testsuite/testcase[@classname]") is not None \
        and root.find("testsuite/testcase/system-out") is None
    for case in root.iter("testcase"):
        skipped = case.find("skipped")
        if gtest:
            name = f"{case.get('classname', '?')}.{case.get('name', '?')}"
            if case.get("status") == "notrun":  # a DISABLED_ case
                continue
            is_skipped = case.get("result") == "skipped" or skipped is not None
            reason = reason_from_message(skipped.get("message") if skipped is not None else "")
        else:
            name = case.get("name", "?")
            if case.get("status") == "disabled":
                continue
            is_skipped = skipped is not None
            reason = reason_from_output(case.findtext("system-out") or "")
        yield name, is_skipped, reason


def main(argv):
    if len(argv) < 2:
        print("usage: skip-summary.py <report or folder> [title]", file=sys.stderr)
        return 2
    title = argv[2] if len(argv) > 2 else "tests"
    where = argv[1]
    if os.path.isdir(where):
        reports = sorted(os.path.join(where, f) for f in os.listdir(where) if f.endswith(".xml"))
    else:
        reports = [where]
    total = 0
    groups = collections.defaultdict(list)
    for report in reports:
        try:
            found = list(cases(report))
        except (OSError, ET.ParseError) as e:
            print(f"skip summary: cannot read {report}: {e}", file=sys.stderr)
            return 1
        for name, is_skipped, reason in found:
            total += 1
            if is_skipped:
                groups[reason].append(name)
    skipped = sum(len(v) for v in groups.values())
    print(f"{title}: {skipped} of {total} cases skipped" + (":" if skipped else "."))
    for reason, names in sorted(groups.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        print(f"  {len(names):4d}  {reason}")
        for name in sorted(names):
            print(f"          {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
