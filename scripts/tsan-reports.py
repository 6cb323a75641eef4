#!/usr/bin/env python3
"""Sorts ThreadSanitizer report files into those that concern the project and libjack's own.

    scripts/tsan-reports.py build-thread/tsan/stress.1234 ...

libjack is not built for the sanitizer: the only accesses of its own the sanitizer sees are its
calls into the C library (memcpy, strcmp, snprintf, mmap), and none of the atomics and the
server's process that order them, so races between two of its threads can be reported whatever
the program does. A report is libjack's own when it holds data races only, each of whose accesses
was made by libjack itself: the first frame of each access past the sanitizer's interceptors is in
libjack. Every other report concerns the project (an access of ours or of JUCE's, a stack that was
not restored, any other kind of report, the sanitizer's own errors).

Prints each file with its verdict; exit status 1 when any concerns the project, else 0.
"""

import re
import sys

ACCESS = re.compile(r"^  (Previous )?(atomic )?(read|write|Read|Write|Atomic read|Atomic write)\b.* of size ")
FRAME = re.compile(r"^\s+#\d+ ")


def libjacks_own(text):
    """Whether every report of one file is a data race made by libjack on both sides."""
    warnings = re.findall(r"^WARNING: ThreadSanitizer: (.*?) \(pid=", text, re.M)
    if not warnings or any(kind != "data race" for kind in warnings):
        return False
    if re.search(r"finished with ignores|FATAL|CHECK failed|ERROR:", text):
        return False
    lines = text.splitlines()
    accesses = 0
    for i, line in enumerate(lines):
        if not ACCESS.match(line):
            continue
        accesses += 1
        first = None
        for frame in lines[i + 1:]:
            if not FRAME.match(frame):
                break
            if "(libtsan.so" not in frame:
                first = frame
                break
        if first is None or "(libjack.so" not in first:
            return False
    return accesses >= 2 * len(warnings)


def main(paths):
    concerns = False
    for path in paths:
        with open(path, errors="replace") as report:
            text = report.read()
        if libjacks_own(text):
            print(f"{path}: libjack's own races (both sides inside libjack), not the program's")
        else:
            print(f"{path}: concerns the program")
            concerns = True
    return 1 if concerns else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
