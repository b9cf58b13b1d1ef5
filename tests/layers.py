#!/usr/bin/env python3
"""Checks the direction of the libraries under src/: their #include lines, their links, their
declarations and their calls of the system.

The folders of src/ stand in the order of LEVELS. A folder may use its own code and that of the
folders on lower levels; folders on one level do not use each other. The rules that follow from it:

- includes: a folder includes only its own headers and those of lower folders;
- links: every CMakeLists.txt the build reads (the top one, those its add_subdirectory calls reach,
  and cmake/*.cmake) links into a folder's targets only libraries of lower folders, and the toolkit's
  libraries into desktop/'s alone (GIO also into platform/'s). A folder's targets are pk_<folder>,
  its tests and whatever its CMakeLists.txt defines; variables, foreach loops, generator expressions
  and the project's own functions are followed, and so is a link to a target of no folder (a test
  fixture) to what that target links;
- declarations: a folder declares nothing in a higher folder's namespace, at any depth of braces
  (a declaration there hides an upward use the includes would show);
- system headers stay in the layers that wrap them: OS headers in platform/, GTK, GLib and WebKit
  headers in desktop/ and in platform's *_gio files. Within platform/ the OS headers go in its
  sources: its headers state their contract in standard types and pass no OS header on to the files
  that include them. A platform/*_internal.h, which only platform's sources and its other internal
  headers include, may include them. The C library's <cstdlib>, <stdlib.h> and
  <csignal> count as OS headers: the environment, exits, signals and temporary files are OS calls.
  The portable parts a lower folder would want of them have homes of their own (<charconv> for
  numbers, platform/environment.h for the environment, platform/crash.h for the ends of the process);
- system calls stay in platform/ even where a header brings their declarations (the standard
  library's <memory>, <thread> and <atomic> bring <unistd.h> on this system, <string> brings
  <cstdlib>): outside platform/ no function that the OS headers of this system (/usr/include)
  declare is called, globally qualified or unqualified (unless the file or a project header it
  includes declares that name itself), nor a std:: function of <cstdlib> or <csignal> that reaches
  the environment, the signals or the end of the process, also in a macro's body; no C function or
  assembler name is declared by hand and no assembly written;
- threads start in one place: a std::thread or std::jthread is made to run something (a temporary,
  a named variable given a lambda or a member function, or given in braces or emplaced into a
  container or optional of threads anything but a thread already made, std::make_unique or
  std::make_shared), std::async and pthread_create called only in platform/system_thread_posix.cpp,
  whose start_thread names every thread and gives it its alternate signal stack.

std::filesystem is the standard library's portable file API: every folder may use it for paths and
for the operations every system offers the same way (exists, status, list a folder, create, remove,
rename, canonical). What depends on the system's file model - permissions, symbolic and hard links,
free space - goes through platform/, whose files say how each system does it.

Test code (tests and the testing/ folders) may use OS and toolkit headers and calls and the
filesystem's system-dependent calls to play a peer, and the fixtures under tests/, but follows the
same order for the project's own folders.

Usage: layers.py ROOT, the checkout (its src/ holds the libraries). Prints one line per fault and
exits 1 when there is one.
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
    "PkgConfig::WEBEXT": {"desktop"},
    "PkgConfig::APPIND": {"desktop"},
    "PkgConfig::X11": {"desktop"},
    "PkgConfig::GIO": {"desktop", "platform"},
}
# The calls of std::filesystem that depend on the system's file model.
SYSTEM_FILESYSTEM_CALL = re.compile(
    r"\b(?:fs|std::filesystem)::(permissions|perms|perm_options|create_symlink|create_directory_symlink"
    r"|create_hard_link|read_symlink|symlink_status|hard_link_count|space)\b"
)
# The std:: functions of <cstdlib> and <csignal> that are OS calls: the environment, a command,
# the ends of the process, signals.
STD_OS_CALL = {"getenv", "system", "exit", "_Exit", "quick_exit", "abort", "atexit", "at_quick_exit",
               "signal", "raise"}
# Where the OS headers lie: the compiler's include folders of this system.
SYSTEM_INCLUDE_DIRS = [pathlib.Path("/usr/include"), *sorted(pathlib.Path("/usr/include").glob("*-linux-gnu"))]
# An assembler name on a declaration, or inline assembly: a way to a system call without its header.
ASSEMBLY = re.compile(r"\b(?:asm|__asm__|__asm)\b\s*(?:volatile\b\s*|__volatile__\s*)?\(")
# A thread made by hand: a temporary std::thread, a named one started with a lambda or a member
# function, one made by std::make_unique or std::make_shared, std::async, pthread_create.
THREAD_START = re.compile(r"\bstd::j?thread\s*[({]|\bstd::j?thread\s+\w+\s*[({]\s*[\[&]"
                          r"|\bstd::make_(?:unique|shared)\s*<\s*std::j?thread\s*>\s*\(|\bstd::async\s*\("
                          r"|\bpthread_create\s*\(")
# A container or optional whose elements are threads (std::thread::id is no thread), and the name
# declared with it: a type alias or a variable, member or parameter.
THREAD_HOLDER_TYPE = r"<[^;{}()]*\bstd::j?thread\b(?!\s*::)[^;{}()]*>"
THREAD_HOLDER_ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*[\w:]+\s*" + THREAD_HOLDER_TYPE + r"\s*;"
                                 r"|\btypedef\s+[\w:]+\s*" + THREAD_HOLDER_TYPE + r"\s*(\w+)\s*;")
# What makes a thread from its arguments where a thread already made could be given too: an emplace
# into a holder, a named thread's braces (a name and "(" may declare a function instead).
THREAD_EMPLACE = re.compile(r"\b(\w+)\s*(?:\.|->)\s*(?:emplace|emplace_back|emplace_front|emplace_hint|try_emplace)"
                            r"\s*(?:<[^;{}()]*>\s*)?\(")
THREAD_BRACES = re.compile(r"\bstd::j?thread\s+\w+\s*\{")
THREAD_START_FILE = pathlib.PurePosixPath("src/platform/system_thread_posix.cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# A header of platform's own sources, which may include OS headers.
INTERNAL_HEADER = re.compile(r"(?:platform/)?\w+_internal\.h")
# Generated headers of the build, reachable from every folder.
GENERATED = {"build_info.h"}
# Words after which a name and "(" are a call, not a declaration.
CALL_KEYWORDS = {"return", "else", "do", "case", "throw", "co_return", "co_await", "co_yield", "not",
                 "and", "or", "xor", "bitand", "bitor", "compl", "sizeof", "alignof", "noexcept", "decltype",
                 "if", "while", "for", "switch", "typeid", "new", "delete", "goto", "static_assert",
                 "default"}


def is_test_code(rel: pathlib.PurePosixPath) -> bool:
    name = rel.name
    return (name.endswith("_test.cpp") or "testing" in rel.parts[:-1]
            or name.endswith("_test_support.h") or name.startswith("recording_") or name.startswith("fake_"))


def below(target: str, layer: str) -> bool:
    return target == layer or LEVELS[target] < LEVELS[layer]


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def blank(text: str) -> str:
    return re.sub(r"[^\n]", " ", text)


# Comments, raw strings, strings and characters, taken in one pass so that none hides in another.
LEXEMES = re.compile(r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]{0,16})\((?:.|\n)*?\)(?P=d)"'
                     r'|"(?:\\.|[^"\\\n])*"|(?<![0-9A-Za-z_])\'(?:\\.|[^\'\\\n])*\'', re.S)


def strip_comments(text: str) -> str:
    """The C++ text with its comments blanked out, line breaks kept."""
    def one(m: re.Match) -> str:
        return blank(m.group(0)) if m.group(0).startswith("/") else m.group(0)
    return LEXEMES.sub(one, text)


def code_of(text: str, directives: str = r"\w+") -> str:
    """The C++ text with comments, the preprocessor lines of the given directives and the insides of
    literals blanked (the linkage names "C" and "C++" kept), line breaks kept: with every directive
    blanked, what is left is declarations and code."""
    def one(m: re.Match) -> str:
        s = m.group(0)
        if s.startswith("/"):
            return blank(s)
        if s in ('"C"', '"C++"'):
            return s
        return s[0] + blank(s[1:-1]) + s[-1]
    text = LEXEMES.sub(one, text)
    return re.sub(r"^[ \t]*#\s*(?:" + directives + r")\b(?:[^\n]*\\\n)*[^\n]*", lambda m: blank(m.group(0)), text,
                  flags=re.M)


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
            elif INTERNAL_HEADER.fullmatch(header) and not (layer == "platform" and (
                    rel.suffix == ".cpp" or INTERNAL_HEADER.search(rel.name))):
                faults.append(f"{where}: platform's internal header outside platform's sources")
            continue
        if test:
            continue
        if OS_HEADER.search(header) and layer != "platform":
            faults.append(f"{where}: an OS header outside platform/")
        elif OS_HEADER.search(header) and rel.suffix == ".h" and not INTERNAL_HEADER.search(rel.name):
            faults.append(f"{where}: an OS header in a platform header (platform's sources include them)")
        if TOOLKIT_HEADER.search(header) and layer != "desktop" and not (
                layer == "platform" and re.search(r"_gio\.(cpp|h)$", rel.name)):
            faults.append(f"{where}: a toolkit header outside desktop/ and platform/*_gio")
    return faults


# -- declarations ---------------------------------------------------------------------------------

SCOPE_TOKEN = re.compile(r'\b(?:inline\s+)?namespace\s+((?:\w+\s*::\s*)*\w+)?\s*(?:\[\[[^\]]*\]\]\s*)?\{'
                         r'|\bextern\s*"C(?:\+\+)?"\s*\{|[{};]')


def namespace_statements(code: str):
    """Each declaration at namespace scope: (namespace path, C linkage, offset, text, has a body).
    A statement with a body (a function or class definition) is given by its text before the body."""
    stack = []  # ("ns", [names]) | ("c", whether the linkage is C's) | ("body", None)
    start = 0
    for m in SCOPE_TOKEN.finditer(code):
        token = m.group(0)
        at_namespace_scope = all(kind != "body" for kind, _ in stack)
        if token.startswith(("namespace", "inline")) or token.startswith("extern"):
            if not at_namespace_scope:
                stack.append(("body", None))
            elif token.startswith("extern"):
                stack.append(("c", '"C"' in token))
            else:
                names = re.sub(r"\s", "", m.group(1) or "").split("::")
                stack.append(("ns", names))
            start = m.end()
        elif token == "{":
            if at_namespace_scope:
                yield from _statement(stack, code, start, m.start(), True)
            stack.append(("body", None))
            start = m.end()
        elif token == "}":
            if stack:
                stack.pop()
            start = m.end()
        elif token == ";" and at_namespace_scope:
            yield from _statement(stack, code, start, m.start(), False)
            start = m.end()


def _statement(stack, code, start, end, has_body):
    text = code[start:end]
    stripped = text.strip()
    if not stripped:
        return
    path = [name for kind, names in stack if kind == "ns" for name in names]
    in_c = any(kind == "c" and c for kind, c in stack)
    offset = start + len(text) - len(text.lstrip())
    yield path, in_c, offset, " ".join(stripped.split()), has_body


def strip_template_heads(text: str) -> str:
    text = re.sub(r"\[\[.*?\]\]\s*", "", text)
    while text.startswith("template"):
        m = re.match(r"template\s*<", text)
        if not m:
            break
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"<": 1, ">": -1}.get(text[i], 0)
            i += 1
        text = text[i:].lstrip()
    return text


def what_is_declared(text: str):
    """(kind, name) of one declaration's text, or None where it declares no name (using, aliases
    of namespaces, static_assert)."""
    text = strip_template_heads(re.sub(r'^extern\s*"C(?:\+\+)?"\s*', "", text))
    if re.match(r"(using|namespace|static_assert|friend)\b", text):
        return None
    m = re.match(r"(?:(?:typedef|const|constexpr|inline|static|volatile)\s+)*"
                 r"(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\w+\s+)?(\w+)\s*(?::[^;{]*)?$", text)
    if m:
        return "type", m.group(1)
    depth = 0
    for i, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth <= 0:
            name = re.search(r"((?:\w+\s*::\s*)*(?:operator\s*\S+?|~?\w+))\s*$", text[:i])
            if name and not re.fullmatch(r"\w*(?:__attribute__|alignas|decltype|__asm__|asm)", name.group(1)):
                return "function", re.sub(r"\s", "", name.group(1))
            break
        elif c == "=":
            break
    names = re.findall(r"\w+", text.split("=")[0])
    return ("name", names[-1]) if names else None


def declaration_faults(rel, layer, test, code) -> list[str]:
    faults = []
    for path, in_c, offset, text, has_body in namespace_statements(code):
        declared = what_is_declared(text)
        if declared is None:
            continue
        kind, name = declared
        where = f"{rel}:{line_of(code, offset)}"
        if path[:1] == ["pk"]:
            owner = NAMESPACE_FOLDER.get(path[1] if len(path) > 1 else "", path[1] if len(path) > 1 else "")
            if owner in LEVELS and not below(owner, layer):
                faults.append(f"{where}: declares {owner}/'s {kind} {name}: {layer}/ may not name {owner}/ "
                              f"(not below it)")
        if layer == "platform" or test:
            continue
        c_linkage = in_c or re.match(r'extern\s*"C"', text)
        if c_linkage and kind == "function" and not has_body:
            faults.append(f"{where}: declares the C function {name}: a system function declared by hand "
                          f"outside platform/")
    return faults


# -- calls of the system --------------------------------------------------------------------------

_system_functions = None


def system_functions() -> dict[str, str]:
    """The functions the OS headers of this system declare, each with the header that declares it."""
    global _system_functions
    if _system_functions is None:
        _system_functions = {}
        declaration = re.compile(r"^extern\s+[^;(#]*?\b(\w+)\s*\(|__REDIRECT\w*\s*\(\s*(\w+)\s*,", re.M)
        for root in SYSTEM_INCLUDE_DIRS:
            headers = [*root.glob("*.h")]
            for folder in ("sys", "netinet", "arpa", "linux", "net", "asm", "bits"):
                headers += (root / folder).rglob("*.h")
            for header in sorted(headers):
                rel = header.relative_to(root).as_posix()
                if not OS_HEADER.search(rel):
                    continue
                for m in declaration.finditer(header.read_text(encoding="utf-8", errors="replace")):
                    name = m.group(1) or m.group(2)
                    if not name.startswith("__"):
                        _system_functions.setdefault(name, rel)
        if "close" not in _system_functions:  # without the headers the rule would pass anything
            raise SystemExit(f"layers.py: no OS headers in {', '.join(map(str, SYSTEM_INCLUDE_DIRS))}")
    return _system_functions


DECLARED_NAME = re.compile(r"(?:\b(\w+)|[>*&\]])\s*[*&]*\s*\b(\w+)\s*(?=[(=;{,)\[:])")
CALL = re.compile(r"\b(\w+)\s*\(")


def declared_names(code: str) -> set[str]:
    """The names a text declares: functions, members, variables, parameters, lambdas."""
    return {m.group(2) for m in DECLARED_NAME.finditer(code) if m.group(1) not in CALL_KEYWORDS}


def system_call_faults(rel, code, own_names) -> list[str]:
    faults = []
    system = system_functions()
    for m in CALL.finditer(code):
        name = m.group(1)
        if name not in system and name not in STD_OS_CALL:
            continue
        before = code[max(0, m.start() - 120):m.start()].rstrip()
        if before.endswith("::"):
            qualifier = re.search(r"(\w*)::$", before).group(1)
            if qualifier in CALL_KEYWORDS:
                qualifier = ""
            if qualifier == "" and name in system:
                shown = f"::{name}"
            elif qualifier == "std" and name in STD_OS_CALL:
                shown = f"std::{name}"
            else:
                continue
        elif name in system and name not in own_names and not re.search(r"(\.|->)$", before):
            shown = name
        else:
            continue
        header = system.get(name) or ("csignal" if name in ("signal", "raise") else "cstdlib")
        faults.append(f"{rel}:{line_of(code, m.start())}: calls {shown}() of <{header}> outside platform/")
    return faults


# -- threads --------------------------------------------------------------------------------------

def thread_holder_aliases(code: str) -> set[str]:
    """The type aliases a text declares for a container or optional of threads."""
    return {m.group(1) or m.group(2) for m in THREAD_HOLDER_ALIAS.finditer(code)}


def thread_holders(code: str, aliases: set[str]) -> set[str]:
    """The names a text declares with a container or optional of threads, or one of the aliases."""
    types = [r"[\w:]+\s*" + THREAD_HOLDER_TYPE] + [rf"\b{re.escape(a)}\b" for a in sorted(aliases)]
    declared = re.compile(r"(?:" + "|".join(types) + r")\s*(?:const\b\s*)?[*&]*\s*(\w+)")
    return {m.group(1) for m in declared.finditer(code)}


def call_arguments(code: str, start: int) -> list[str]:
    """The arguments of the call whose "(" stands just before start, split at its own commas."""
    args, depth, begin, i = [], 0, start, start
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == "," and depth == 0:
            args.append(code[begin:i].strip())
            begin = i + 1
        i += 1
    last = code[begin:i].strip()
    return args + [last] if args or last else args


# A thread already made, put in as it is: a moved one, or what a call returns (a temporary std::thread
# is a call too, reported by THREAD_START). A call that makes a callable is no thread.
MADE_THREAD = re.compile(r"[\w:]+\s*\((?:.|\n)*\)")
MAKES_CALLABLE = re.compile(r"std::(?:bind|bind_front|bind_back|ref|cref|function|mem_fn)\b")


def starts_a_thread(args: list[str]) -> bool:
    """Whether a thread made from these arguments runs something: a lambda or a member function is
    given, or the last is anything but a thread already made. No arguments make an empty thread."""
    if not args:
        return False
    callable_given = any(re.match(r"\[|&\s*\w+(?:\s*::\s*\w+)+", a) for a in args)
    made = MADE_THREAD.fullmatch(args[-1]) and not MAKES_CALLABLE.match(args[-1])
    return callable_given or not made


def thread_made_offsets(code: str, holders: set[str]):
    """Where an emplace into a holder of threads, or a named thread's braces, start a thread."""
    for m in THREAD_EMPLACE.finditer(code):
        if m.group(1) not in holders:
            continue
        args = call_arguments(code, m.end())
        if "try_emplace" in m.group(0) or "emplace_hint" in m.group(0):
            args = args[1:]  # the key or the hint
        if starts_a_thread(args):
            yield m.start()
    for m in THREAD_BRACES.finditer(code):
        if starts_a_thread(call_arguments(code, m.end())):
            yield m.start()


# -- links ----------------------------------------------------------------------------------------

CMAKE_COMMENT = re.compile(r'#\[(=*)\[.*?\]\1\]|"(?:\\.|[^"\\])*"|#[^\n]*', re.S)


def cmake_calls(text: str):
    """(command, offset, argument text) of each command of a CMake file, comments left out."""
    text = CMAKE_COMMENT.sub(lambda m: m.group(0) if m.group(0).startswith('"') else blank(m.group(0)), text)
    command = re.compile(r"\b(\w+)\s*\(")
    string = re.compile(r'"(?:\\.|[^"\\])*"', re.S)
    m = command.search(text)
    while m:
        depth, i = 1, m.end()
        while i < len(text) and depth:
            if text[i] == '"':
                s = string.match(text, i)
                i = s.end() if s else len(text)
                continue
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1).lower(), m.start(), text[m.end():i - 1]
        m = command.search(text, i)


class CMakeTree:
    """What the build's CMake files say about targets: variables, definitions and links."""

    def __init__(self, root: pathlib.Path):
        self.root = root.resolve()
        self.files = []  # (path, text)
        self.values = {}  # variable -> every value it is given anywhere
        seen = set()
        self._read(root / "CMakeLists.txt", seen)
        for extra in sorted((root / "cmake").glob("*.cmake")):
            self._read(extra, seen)

    def _read(self, path: pathlib.Path, seen: set):
        path = path.resolve()
        if path in seen or not path.is_file():
            return
        seen.add(path)
        text = path.read_text(encoding="utf-8", errors="replace")
        self.files.append((path, text))
        for command, _, args in cmake_calls(text):
            words = args.split()
            if command in ("set", "foreach") and words:
                values = [w for w in words[1:] if w not in ("PARENT_SCOPE", "IN", "LISTS", "ITEMS", "FORCE")]
                if "CACHE" in values:
                    values = values[:values.index("CACHE")]
                self.values.setdefault(words[0], []).extend(values)
            elif command == "list" and len(words) > 2 and words[0] in ("APPEND", "PREPEND", "INSERT"):
                self.values.setdefault(words[1], []).extend(words[2:])
        for command, _, args in cmake_calls(text):
            if command == "add_subdirectory" and args.split():
                for sub in self.expand(args.split()[0], path.parent).split():
                    sub_path = pathlib.Path(sub)
                    if not sub_path.is_absolute():
                        sub_path = path.parent / sub_path
                    self._read(sub_path / "CMakeLists.txt", seen)

    def expand(self, text: str, folder: pathlib.Path, chain: tuple = (), parameters=None) -> str:
        """The text with its variables replaced by every value they are given anywhere. Inside a
        function's body its parameters are known only where it is called: they stay empty."""
        known = {"CMAKE_SOURCE_DIR": str(self.root), "CMAKE_CURRENT_SOURCE_DIR": str(folder),
                 "PROJECT_SOURCE_DIR": str(self.root), "CMAKE_CURRENT_LIST_DIR": str(folder)}

        def value(m: re.Match) -> str:
            name = m.group(1)
            if name in known:
                return known[name]
            if name in chain or (parameters is not None and parameters(name)):
                return ""
            return self.expand(" ".join(self.values.get(name, [])), folder, chain + (name,),
                               parameters).replace(";", " ")
        for _ in range(8):  # a name made of names: ${a_${b}}
            expanded = re.sub(r"\$\{(\w*)\}", value, text)
            if expanded == text:
                break
            text = expanded
        return text

    def folder_of(self, path: pathlib.Path):
        """The src/ folder a CMake file stands in, or None."""
        try:
            parts = path.relative_to((self.root / "src").resolve()).parts
        except ValueError:
            return None
        return parts[0] if len(parts) > 1 and parts[0] in LEVELS else None


def target_words(text: str) -> list[str]:
    """The names in a command's arguments, generator expressions taken apart."""
    return re.findall(r"[A-Za-z_][\w.+-]*(?:::[\w.+-]+)*", text)


def link_faults(root: pathlib.Path) -> list[str]:
    tree = CMakeTree(root)
    definitions = {}  # target -> folder of src/ that defines it, or None
    aliases = {}
    linkers = {"target_link_libraries", "link_libraries"}
    functions = {}  # the project's functions and macros -> the commands their bodies call
    for path, text in tree.files:
        current = None
        for command, _, args in cmake_calls(text):
            words = args.split()
            if command in ("function", "macro") and words:
                current = words[0].lower()
                functions[current] = set()
            elif command in ("endfunction", "endmacro"):
                current = None
            elif current is not None:
                functions[current].add(command)
            if command in ("add_library", "add_executable", "pk_subsystem") and words:
                name = tree.expand(words[0], path.parent).strip()
                definitions.setdefault(name, tree.folder_of(path))
                if len(words) > 2 and words[1] == "ALIAS":
                    aliases[name] = tree.expand(words[2], path.parent).strip()
    changed = True
    while changed:  # a function that calls a linking function links too
        changed = False
        for name, called in functions.items():
            if name not in linkers and called & linkers:
                linkers.add(name)
                changed = True

    def layer_of(target: str):
        target = aliases.get(target, target)
        m = re.fullmatch(r"pk_(\w+?)(?:_gui_test|_test)?", target)
        if m and m.group(1) in LEVELS:
            return m.group(1)
        return definitions.get(target)

    links = {}  # target -> [(linked name, where)]
    for path, text in tree.files:
        rel = path.relative_to(root.resolve()).as_posix()
        parameters = None  # inside a function's body: whether a name is one of its parameters
        for command, offset, args in cmake_calls(text):
            words = args.split()
            if command in ("function", "macro"):
                names, prefixes = set(words[1:]), []
                parameters = (lambda n, names=names, prefixes=prefixes: n in names or n in ("ARGN", "ARGC")
                              or re.fullmatch(r"ARGV\d*", n) or any(n.startswith(p + "_") for p in prefixes))
            elif command in ("endfunction", "endmacro"):
                parameters = None
            elif command == "cmake_parse_arguments" and parameters is not None and words:
                prefixes.append(words[0])
            if command not in linkers:
                continue
            words = target_words(tree.expand(args, path.parent, parameters=parameters))
            where = f"{rel}:{line_of(text, offset)}"
            if command == "link_libraries":
                target, linked = f"every target of {rel}", words
                folder = tree.folder_of(path)
                definitions[target] = folder if folder else "platform"
            elif words:
                target, linked = words[0], words[1:]
            else:
                continue
            for name in linked:
                links.setdefault(target, []).append((aliases.get(name, name), where, command))

    faults = []

    def check_link(target, layer, name, where, command, through):
        seen_through = f", which links {name}" if through else ""
        shown = through or name
        other = layer_of(name)
        if other in LEVELS and not below(other, layer):
            faults.append(f"{where}: {command} links {shown}{seen_through} into {target}: {layer}/ may not use "
                          f"{other}/ (not below it)")
        if name in TOOLKIT_LIBRARY and layer not in TOOLKIT_LIBRARY[name]:
            faults.append(f"{where}: {command} links {shown}{seen_through} into {target}: a toolkit library outside "
                          + " and ".join(f"{f}/" for f in sorted(TOOLKIT_LIBRARY[name])))

    for target, linked in links.items():
        layer = layer_of(target)
        if layer is None:
            continue
        for name, where, command in linked:
            check_link(target, layer, name, where, command, None)
            # a target of no folder passes on what it links
            stack, visited = [name], {name}
            while stack:
                middle = stack.pop()
                if layer_of(middle) is not None:
                    continue
                for inner, _, _ in links.get(middle, []):
                    check_link(target, layer, inner, where, command, name)
                    if inner not in visited:
                        visited.add(inner)
                        stack.append(inner)
    return faults


# -- the tree -------------------------------------------------------------------------------------

def project_headers(path: pathlib.Path, src: pathlib.Path, text: str) -> list[pathlib.Path]:
    found = []
    for line in text.splitlines():
        m = INCLUDE.match(line)
        if m and m.group(1) == '"':
            for candidate in (src / m.group(2), path.parent / m.group(2)):
                if candidate.is_file():
                    found.append(candidate.resolve())
                    break
    return found


def check(root: pathlib.Path) -> list[str]:
    src = root / "src"
    faults = link_faults(root)
    texts, codes, names, includes, aliases, holders = {}, {}, {}, {}, {}, {}

    def text_of(path):
        if path not in texts:
            texts[path] = path.read_text(encoding="utf-8", errors="replace")
        return texts[path]

    def seen_by(path) -> list[pathlib.Path]:
        """The file and the project headers it includes, at any depth."""
        stack, visited = [path.resolve()], {}
        while stack:
            p = stack.pop()
            if p in visited:
                continue
            visited[p] = None
            if p not in includes:
                includes[p] = project_headers(p, src, text_of(p))
            stack += includes[p]
        return list(visited)

    def code_at(p) -> str:
        if p not in codes:
            codes[p] = code_of(text_of(p))
        return codes[p]

    def names_seen_by(path) -> set[str]:
        """The names the file and the project headers it includes, at any depth, declare."""
        result = set()
        for p in seen_by(path):
            if p not in names:
                names[p] = declared_names(code_at(p))
            result |= names[p]
        return result

    def thread_holders_seen_by(path) -> set[str]:
        """The holders of threads the file and the project headers it includes declare."""
        files = seen_by(path)
        for p in files:
            if p not in aliases:
                aliases[p] = thread_holder_aliases(code_at(p))
        known = frozenset().union(*(aliases[p] for p in files))
        for p in files:
            if (p, known) not in holders:
                holders[p, known] = thread_holders(code_at(p), known)
        return set().union(*(holders[p, known] for p in files))

    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        in_src = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        layer = in_src.parts[0]
        if layer not in LEVELS:
            faults.append(f"{rel}: folder {layer}/ has no place in the order of the libraries")
            continue
        test = is_test_code(in_src)
        text = text_of(path.resolve())
        faults += include_faults(rel, path, layer, test, text.splitlines())
        code = code_of(text)
        faults += declaration_faults(rel, layer, test, code)
        if not test and rel != THREAD_START_FILE:
            starts = [m.start() for m in THREAD_START.finditer(code)]
            starts += thread_made_offsets(code, thread_holders_seen_by(path))
            faults += [f"{rel}:{line_of(code, at)}: a thread started outside platform's start_thread"
                       for at in sorted(starts)]
        if test or layer == "platform":
            continue
        faults += [f"{rel}:{line_of(code, m.start())}: std::filesystem's {m.group(1)} outside platform/ "
                   f"(depends on the system's file model)" for m in SYSTEM_FILESYSTEM_CALL.finditer(code)]
        # a macro's body calls what its uses call
        with_macros = code_of(text, "include")
        faults += system_call_faults(rel, with_macros, names_seen_by(path))
        faults += [f"{rel}:{line_of(code, m.start())}: an assembler name or inline assembly outside platform/"
                   for m in ASSEMBLY.finditer(with_macros)]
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
