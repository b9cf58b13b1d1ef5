#!/usr/bin/env python3
"""The thread sanitizer's report files of a folder, judged: each report is printed and fails the run
unless it is GLib's own, one whose every frame lies in GLib's libraries.

GLib's locks (GMutex, GCond, its bit locks) are futexes of its own that the sanitizer cannot see,
so memory GLib hands from one of its threads to another (the D-Bus worker thread, the main
contexts) looks like a race inside GLib. Such a report is left aside and counted. A suppression
file cannot say "every frame": a suppression matches when any frame does. So the stage runs with
halt_on_error=0 and exitcode=0, and this script decides.

A report's frames are those of its stacks (the accesses, the heap block's allocation, the
mutexes), not those of the lines that tell where its threads were created. Left out of the count
are the sanitizer's own frames (its interceptors) and, last in a stack, the frame of the C++ or C
library that starts a thread. A stack with no frame left, or a file with text that is no report
(a sanitizer's fatal error), counts as ours.

Usage: tsan_reports.py FOLDER. Exits 1 when a report that is not GLib's own (or no report at all
but other text) is there, 0 otherwise.
"""

import pathlib
import re
import sys

GLIB = ("libglib-2.0.so", "libgio-2.0.so", "libgobject-2.0.so")
SANITIZER = ("libtsan.so",)
THREAD_START = ("libstdc++.so", "libc.so")

FRAME = re.compile(r"^\s*#\d+ .*\(([^()]+?)\+0x[0-9a-f]+\)\s*$")
BEGIN = "WARNING: ThreadSanitizer:"


def module_of(frame_line):
    """The library or program a frame lies in, or None for a line that names none."""
    m = FRAME.match(frame_line)
    return pathlib.PurePath(m.group(1)).name if m else None


def stacks_of(report):
    """The frame lines of each stack of the report, without the thread-creation stacks."""
    stacks, current, skipping = [], None, False
    for line in report.splitlines():
        if line.lstrip().startswith("#"):
            if current is not None and not skipping:
                current.append(line)
            continue
        if line.rstrip().endswith(":") and line.startswith("  "):
            skipping = re.match(r"^\s*Thread T\d+", line) is not None
            current = None if skipping else []
            if current is not None:
                stacks.append(current)
        else:
            current = None
    return stacks


def is_glibs_own(report):
    stacks = stacks_of(report)
    if not stacks:
        return False
    for stack in stacks:
        modules = [module_of(f) for f in stack]
        if modules and modules[-1] and modules[-1].startswith(THREAD_START):
            modules = modules[:-1]
        modules = [m for m in modules if not (m and m.startswith(SANITIZER))]
        if not modules or not all(m and m.startswith(GLIB) for m in modules):
            return False
    return True


def reports_of(text):
    """The reports of one file, each from its warning line to its summary line; and whether
    anything else of substance stood in the file."""
    reports, current, other = [], None, False
    for line in text.splitlines():
        if line.startswith(BEGIN):
            current = [line]
        elif current is not None:
            current.append(line)
            if line.startswith("SUMMARY: ThreadSanitizer"):
                reports.append("\n".join(current))
                current = None
        elif line.strip() and not line.startswith("=================="):
            other = True
    if current is not None:
        reports.append("\n".join(current))
    return reports, other


def main(argv):
    if len(argv) != 2:
        print("usage: tsan_reports.py FOLDER", file=sys.stderr)
        return 2
    ours, glibs = 0, 0
    for path in sorted(pathlib.Path(argv[1]).iterdir()):
        reports, other = reports_of(path.read_text(errors="replace"))
        if other:
            ours += 1
            print(f"--- {path}: text that is no report\n{path.read_text(errors='replace')[:8000]}")
        for report in reports:
            if is_glibs_own(report):
                glibs += 1
            else:
                ours += 1
                print(f"--- {path}\n{report}")
    if glibs:
        print(f"tsan: {glibs} report(s) inside GLib alone left aside")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
