#!/usr/bin/env python3
"""Prints how many tests of a CTest JUnit report skipped, and why: the reason each skip gave
(the line after GoogleTest's "Skipped", or a script's last line of output), with the number of
tests that gave it."""
import collections
import sys
import xml.etree.ElementTree as ElementTree

reasons = collections.Counter()
for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("skipped") is None and case.get("status") != "notrun":
        continue
    output = (case.findtext("system-out") or "").splitlines()
    reason = "no reason given"
    for i, line in enumerate(output):
        if line.endswith(": Skipped") and i + 1 < len(output) and output[i + 1].strip():
            reason = output[i + 1].strip()
            break
    else:
        lines = [line.strip() for line in output if line.strip()]
        if lines:
            reason = lines[-1]
    reasons[reason] += 1
total = sum(reasons.values())
print(f"{total} test{'' if total == 1 else 's'} skipped")
for reason, count in reasons.most_common():
    print(f"  {count:4d}  {reason}")
