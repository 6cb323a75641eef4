#!/usr/bin/env python3
"""Sorts ThreadSanitizer report files into those that concern the project and libjack's own.

    scripts/tsan-reports.py build-thread/tsan/stress.1234 ...

libjack is not built for the sanitizer: the only accesses of its own the sanitizer sees are its
calls into the C library (memcpy, strcmp, snprintf, mmap), and none of the atomics and the
server's process that order them, so races between two of its threads can be reported whatever
the program does. A report is libjack's own when it holds data races only, each of whose accesses
was made by libjack itself: the first frame of each access past the sanitizer's interceptors is in
libjack. A race whose earlier access was made by a thread libjack started (through its thread creator)
that had ended by the time of the report is not one either: libjack ends its threads with
pthread_exit and frees a gone server's clients without a join the sanitizer sees, so nothing
orders the thread's last cycle before the freeing of what it read, though the thread can read
nothing more. Every other report concerns the project (an access of ours or of JUCE's on both
sides, a stack that was not restored, any other kind of report, the sanitizer's own errors).

Prints each file with its verdict; exit status 1 when any concerns the project, else 0.
"""

import re
import sys

ACCESS = re.compile(r"^  (Previous )?(atomic )?(read|write|Read|Write|Atomic read|Atomic write)\b.* of size ")
FRAME = re.compile(r"^\s+#\d+ ")


PREVIOUS_BY = re.compile(r"^  Previous .* by thread (T\d+)")


def access_in_libjack(lines, i):
    """Whether the access told at line i was made by libjack itself: the first frame past the
    sanitizer's interceptors is in libjack."""
    for frame in lines[i + 1:]:
        if not FRAME.match(frame):
            return False
        if "(libtsan.so" not in frame:
            return "(libjack.so" in frame
    return False


def ended_libjack_thread(report, thread):
    """Whether `thread` of one report had ended, and was started by libjack."""
    lines = report.splitlines()
    for i, line in enumerate(lines):
        if not re.match(rf"^  Thread {thread} .*\bfinished\) created by ", line):
            continue
        for frame in lines[i + 1:]:
            if not FRAME.match(frame):
                return False
            if "createTaggedThread" in frame or "(libjack.so" in frame:
                return True
    return False


def libjacks_own(text):
    """Whether every report of one file is a data race of libjack's making: both accesses made
    by libjack, or the earlier one by a thread of libjack's that had ended."""
    warnings = re.findall(r"^WARNING: ThreadSanitizer: (.*?) \(pid=", text, re.M)
    if not warnings or any(kind != "data race" for kind in warnings):
        return False
    if re.search(r"finished with ignores|FATAL|CHECK failed|ERROR:", text):
        return False
    reports = re.split(r"^(?=WARNING: ThreadSanitizer: )", text, flags=re.M)[1:]
    for report in reports:
        lines = report.splitlines()
        accesses = [i for i, line in enumerate(lines) if ACCESS.match(line)]
        if len(accesses) < 2:
            return False
        if all(access_in_libjack(lines, i) for i in accesses):
            continue
        previous = [PREVIOUS_BY.match(lines[i]) for i in accesses]
        if any(p and ended_libjack_thread(report, p.group(1)) for p in previous):
            continue
        return False
    return True


def main(paths):
    concerns = False
    for path in paths:
        with open(path, errors="replace") as report:
            text = report.read()
        if libjacks_own(text):
            print(f"{path}: libjack's own races (both sides inside libjack, or the earlier one by a thread "
                  "of libjack's that had ended), not the program's")
        else:
            print(f"{path}: concerns the program")
            concerns = True
    return 1 if concerns else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
