#!/usr/bin/env python3
"""Checks the direction of the libraries under src/: their #include lines, their links, and their
forward declarations.

The folders of src/ stand in the order of LEVELS. A folder may use its own code and that of the
folders on lower levels; folders on one level do not use each other. Four rules follow from it:

- includes: a folder includes only its own headers and those of lower folders;
- links: the libraries a folder's CMakeLists.txt links (pk_<folder>) are all of lower folders, and
  the toolkit's libraries are linked by desktop/ alone (GIO also by platform/);
- forward declarations: a folder declares no type of a higher folder's namespace (a forward
  declaration hides an upward use the includes would show);
- system headers stay in the layers that wrap them: OS headers in platform/, GTK, GLib and WebKit
  headers in desktop/ and in platform's *_gio files. The C library's <cstdlib>, <stdlib.h> and
  <csignal> count as OS headers: the environment, exits, signals and temporary files are OS calls.
  The portable parts a lower folder would want of them have homes of their own (<charconv> for
  numbers, platform/environment.h for the environment, platform/crash.h for the ends of the process).

std::filesystem is the standard library's portable file API: every folder may use it for paths and
for the operations every system offers the same way (exists, status, list a folder, create, remove,
rename, canonical). What depends on the system's file model - permissions, symbolic and hard links,
free space - goes through platform/, whose files say how each system does it.

Test code (tests and the testing/ folders) may use OS and toolkit headers and the filesystem's
system-dependent calls to play a peer, and the fixtures under tests/, but follows the same order for
the project's own folders.

Usage: layers.py SRC_DIR. Prints one line per fault and exits 1 when there is one.
"""

import pathlib
import re
import sys

LEVELS = {
    "platform": 0,
    "core": 1,
    "config": 2,
    "desktop": 3,
    "relay": 5,
    "backend": 6,
    "updates": 6,  # the updater downloads through the relay's HTTPS client
    "shell": 7,
    "app": 8,
}
# Namespaces that are not named after their folder; every other pk::<name> is folder <name>'s.
NAMESPACE_FOLDER = {"": "core", "json": "core"}

OS_HEADER = re.compile(
    r"^(unistd|fcntl|signal|dirent|spawn|poll|pthread|netdb|termios|pwd|grp|dlfcn|sched|syslog|ifaddrs"
    r"|ucontext|semaphore|mqueue|utmp|utmpx|wordexp|glob|ftw|fnmatch|link|elf|execinfo|stdlib)\.h$"
    r"|^(csignal|cstdlib)$"
    r"|^(sys|netinet|arpa|linux|net|asm|bits)/"
)
TOOLKIT_HEADER = re.compile(
    r"^(gtk|gdk|gdk-pixbuf|glib|glib-object|gio|gobject|webkit|webkit2|jsc|libayatana-appindicator"
    r"|libnotify|cairo|pango|atk|libsoup)[-/.]|^(glib|glib-unix|gtk|gio|cairo|pango)\.h$"
)
# The toolkit's libraries as CMake names them, and the folders that may link each.
TOOLKIT_LIBRARY = {
    "PkgConfig::GTK3": {"desktop"},
    "PkgConfig::WEBKIT": {"desktop"},
    "PkgConfig::APPIND": {"desktop"},
    "PkgConfig::X11": {"desktop"},
    "PkgConfig::GIO": {"desktop", "platform"},
}
# The calls of std::filesystem that depend on the system's file model.
SYSTEM_FILESYSTEM_CALL = re.compile(
    r"\b(?:fs|std::filesystem)::(permissions|perms|perm_options|create_symlink|create_directory_symlink"
    r"|create_hard_link|read_symlink|symlink_status|hard_link_count|space)\b"
)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# A namespace block without inner braces (where forward declarations stand), and the declarations.
NAMESPACE_BLOCK = re.compile(r"\bnamespace\s+pk((?:::\w+)*)\s*\{([^{}]*)\}")
NESTED_NAMESPACE_BLOCK = re.compile(r"\bnamespace\s+pk\s*\{\s*namespace\s+(\w+)\s*\{([^{}]*)\}")
FORWARD_DECLARATION = re.compile(r"\b(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(\w+)\s*(?::\s*[\w:\s]+)?;")
CMAKE_CALL = re.compile(r"\b(pk_subsystem|target_link_libraries)\s*\(([^)]*)\)", re.S)
CMAKE_KEYWORDS = {"LIBS", "TEST_LIBS", "LOCKED", "PUBLIC", "PRIVATE", "INTERFACE"}
# Generated headers of the build, reachable from every folder.
GENERATED = {"build_info.h"}


def is_test_code(rel: pathlib.PurePosixPath) -> bool:
    name = rel.name
    return (name.endswith("_test.cpp") or "testing" in rel.parts[:-1]
            or name.endswith("_test_support.h") or name.startswith("recording_") or name.startswith("fake_"))


def below(target: str, layer: str) -> bool:
    return target == layer or LEVELS[target] < LEVELS[layer]


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def strip_comments(text: str) -> str:
    """The C++ text with its comments blanked out, line breaks kept."""
    def blank(m: re.Match) -> str:
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r"//[^\n]*|/\*.*?\*/", blank, text, flags=re.S)


def include_faults(rel, path, layer, test, lines) -> list[str]:
    faults = []
    for number, line in enumerate(lines, 1):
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
            elif not below(target, layer):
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


def declaration_faults(rel, layer, code) -> list[str]:
    faults = []
    blocks = [(m.group(1).split("::")[1] if m.group(1) else "", m.start(), m.group(2))
              for m in NAMESPACE_BLOCK.finditer(code)]
    blocks += [(m.group(1), m.start(), m.group(2)) for m in NESTED_NAMESPACE_BLOCK.finditer(code)]
    for name, start, body in blocks:
        owner = NAMESPACE_FOLDER.get(name, name)
        if owner not in LEVELS or below(owner, layer):
            continue
        for d in FORWARD_DECLARATION.finditer(body):
            faults.append(f"{rel}:{line_of(code, start)}: declares {owner}/'s type {d.group(1)}: "
                          f"{layer}/ may not name {owner}/ (not below it)")
    return faults


def filesystem_faults(rel, layer, code) -> list[str]:
    if layer == "platform":
        return []
    return [f"{rel}:{line_of(code, m.start())}: std::filesystem's {m.group(1)} outside platform/ "
            f"(depends on the system's file model)" for m in SYSTEM_FILESYSTEM_CALL.finditer(code)]


def link_faults(src: pathlib.Path, layer: str) -> list[str]:
    lists = src / layer / "CMakeLists.txt"
    if not lists.is_file():
        return []
    rel = f"{layer}/CMakeLists.txt"
    text = re.sub(r"#[^\n]*", "", lists.read_text(encoding="utf-8", errors="replace"))
    faults = []
    for call in CMAKE_CALL.finditer(text):
        number = line_of(text, call.start())
        words = call.group(2).split()
        for word in words[1:]:
            if word in CMAKE_KEYWORDS:
                continue
            m = re.fullmatch(r"pk_(\w+)", word)
            if m and m.group(1) in LEVELS and not below(m.group(1), layer):
                faults.append(f"{rel}:{number}: {words[0]} links {word}: {layer}/ may not use "
                              f"{m.group(1)}/ (not below it)")
            if word in TOOLKIT_LIBRARY and layer not in TOOLKIT_LIBRARY[word]:
                faults.append(f"{rel}:{number}: {words[0]} links {word}: a toolkit library outside "
                              + " and ".join(f"{f}/" for f in sorted(TOOLKIT_LIBRARY[word])))
    return faults


def check(src: pathlib.Path) -> list[str]:
    faults = []
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder in LEVELS:
            faults += link_faults(src, folder)
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        layer = rel.parts[0]
        if layer not in LEVELS:
            faults.append(f"{rel}: folder {layer}/ has no place in the order of the libraries")
            continue
        test = is_test_code(rel)
        text = path.read_text(encoding="utf-8", errors="replace")
        faults += include_faults(rel, path, layer, test, text.splitlines())
        code = strip_comments(text)
        faults += declaration_faults(rel, layer, code)
        if not test:
            faults += filesystem_faults(rel, layer, code)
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
