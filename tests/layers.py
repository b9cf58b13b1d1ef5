#!/usr/bin/env python3
"""Checks the direction of the libraries from the #include lines under src/.

A folder of src/ may include its own headers and those of the folders on lower levels; folders on
one level do not include each other. System and toolkit headers stay in the layers that wrap them:
OS headers in platform/, GTK, GLib and WebKit headers in desktop/ and in platform's *_gio files.
Test code (tests and the testing/ folders) may use OS and toolkit headers to play a peer, and the
fixtures under tests/, but follows the same order for the project's own folders.

Usage: layers.py SRC_DIR. Prints one line per offending include and exits 1 when there is one.
"""

import pathlib
import re
import sys

LEVELS = {
    "platform": 0,
    "core": 1,
    "config": 2,
    "desktop": 3,
    "state": 4,
    "relay": 5,
    "backend": 6,
    "updates": 6,  # the updater downloads through the relay's HTTPS client
    "shell": 7,
    "app": 8,
}

OS_HEADER = re.compile(
    r"^(unistd|fcntl|signal|dirent|spawn|poll|pthread|netdb|termios|pwd|grp|dlfcn|sched|syslog|ifaddrs"
    r"|ucontext|semaphore|mqueue|utmp|utmpx|wordexp|glob|ftw|fnmatch|link|elf|execinfo)\.h$"
    r"|^(sys|netinet|arpa|linux|net|asm|bits)/"
)
TOOLKIT_HEADER = re.compile(
    r"^(gtk|gdk|gdk-pixbuf|glib|glib-object|gio|gobject|webkit|webkit2|jsc|libayatana-appindicator"
    r"|libnotify|cairo|pango|atk|libsoup)[-/.]|^(glib|glib-unix|gtk|gio|cairo|pango)\.h$"
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Generated headers of the build, reachable from every folder.
GENERATED = {"build_info.h"}


def is_test_code(rel: pathlib.PurePosixPath) -> bool:
    name = rel.name
    return (name.endswith("_test.cpp") or "testing" in rel.parts[:-1]
            or name.endswith("_test_support.h") or name.startswith("recording_") or name.startswith("fake_"))


def check(src: pathlib.Path) -> list[str]:
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        layer = rel.parts[0]
        if layer not in LEVELS:
            faults.append(f"{rel}: folder {layer}/ has no place in the order of the libraries")
            continue
        test = is_test_code(rel)
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, header = m.group(1) == '"', m.group(2)
            close = '"' if quoted else ">"
            where = f"{rel}:{number}: #include {m.group(1)}{header}{close}"
            if quoted:
                if header in GENERATED:
                    continue
                target = header.split("/")[0] if "/" in header else None
                if target is None:
                    if not test and not (path.parent / header).exists():
                        faults.append(f"{where}: a test fixture outside test code")
                    continue
                if target not in LEVELS:
                    faults.append(f"{where}: {target}/ is no library")
                elif target != layer and LEVELS[target] >= LEVELS[layer]:
                    faults.append(f"{where}: {layer}/ may not include {target}/ (not below it)")
                continue
            if test:
                continue
            if OS_HEADER.search(header) and layer != "platform":
                faults.append(f"{where}: an OS header outside platform/")
            if TOOLKIT_HEADER.search(header) and layer != "desktop" and not (
                    layer == "platform" and re.search(r"_gio\.(cpp|h)$", rel.name)):
                faults.append(f"{where}: a toolkit header outside desktop/ and platform/*_gio")
    return faults


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(pathlib.Path(sys.argv[1]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
