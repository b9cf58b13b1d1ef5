#!/usr/bin/env python3
"""The layers check on a small tree (tests/fixtures/layers) that holds one fault per rule beside
uses each rule allows: exactly the faults below are reported, each once."""

import pathlib
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no cache folder in the checkout
sys.path.insert(0, str(HERE))
import layers  # noqa: E402

TREE = HERE / "fixtures" / "layers"

# (rule, the fault it reports in the tree)
EXPECTED = [
    ("link to a higher folder",
     "src/core/CMakeLists.txt:2: pk_subsystem links pk_config into pk_core: core/ may not use config/ (not below it)"),
    ("toolkit library outside desktop/",
     "src/backend/CMakeLists.txt:2: target_link_libraries links PkgConfig::GTK3 into pk_backend: "
     "a toolkit library outside desktop/"),
    ("link through a CMake variable",
     "src/relay/CMakeLists.txt:3: pk_subsystem links pk_backend into pk_relay: relay/ may not use backend/ "
     "(not below it)"),
    ("link through a foreach loop's variable",
     "src/desktop/CMakeLists.txt:3: target_link_libraries links pk_relay into pk_desktop: desktop/ may not use "
     "relay/ (not below it)"),
    ("link from the top CMakeLists.txt",
     "CMakeLists.txt:8: target_link_libraries links pk_desktop into pk_config: config/ may not use desktop/ "
     "(not below it)"),
    ("link through a generator expression, in cmake/*.cmake",
     "cmake/links.cmake:2: target_link_libraries links pk_relay into pk_core: core/ may not use relay/ "
     "(not below it)"),
    ("toolkit library linked into every target",
     "cmake/links.cmake:3: link_libraries links PkgConfig::GTK3 into every target of cmake/links.cmake: "
     "a toolkit library outside desktop/"),
    ("link from a nested folder's CMakeLists.txt, to a target named after no folder",
     "src/core/parsers/CMakeLists.txt:3: target_link_libraries links pk_shell into pk_parsers: core/ may not use "
     "shell/ (not below it)"),
    ("link through a test fixture of no folder",
     "src/platform/CMakeLists.txt:1: pk_subsystem links pk_fixture_helpers, which links pk_shell into pk_platform: "
     "platform/ may not use shell/ (not below it)"),
    ("include of a higher folder",
     'src/backend/start.cpp:3: #include "shell/menu.h": backend/ may not include shell/ (not below it)'),
    ("OS header outside platform/", "src/core/home.cpp:1: #include <stdlib.h>: an OS header outside platform/"),
    ("OS header in a platform header, passed on to whoever includes it",
     "src/platform/unique_fd.h:3: #include <unistd.h>: an OS header in a platform header "
     "(platform's sources include them)"),
    ("platform's internal header outside platform/",
     'src/core/home.cpp:4: #include "platform/job_internal.h": platform\'s internal header outside platform\'s sources'),
    ("platform's internal header in a platform header, which would pass its OS headers on",
     'src/platform/process.h:3: #include "platform/job_internal.h": platform\'s internal header outside '
     "platform's sources"),
    ("system-dependent filesystem call outside platform/",
     "src/core/share.cpp:5: std::filesystem's read_symlink outside platform/ (depends on the system's file model)"),
    ("test fixture outside test code",
     'src/desktop/tray_gtk.cpp:3: #include "fake_tray_host.h": a test fixture outside test code'),
    ("toolkit header outside desktop/",
     "src/shell/tray.cpp:1: #include <gtk/gtk.h>: a toolkit header outside desktop/ and platform/*_gio"),
    ("include of no library", 'src/shell/tray.cpp:4: #include "third/party.h": third/ is no library'),
    ("forward declaration of a higher folder's type",
     "src/backend/records.h:9: declares shell/'s type TrayHandles: backend/ may not name shell/ (not below it)"),
    ("function in a namespace block whose body has braces",
     "src/backend/notices.h:4: declares shell/'s function held_count: backend/ may not name shell/ (not below it)"),
    ("type in a namespace block whose body has braces",
     "src/backend/notices.h:5: declares shell/'s type HeldNotice: backend/ may not name shell/ (not below it)"),
    ("function declared in another folder's namespace, nested blocks",
     "src/backend/status.h:5: declares updates/'s function offer_update: backend/ may not name updates/ "
     "(not below it)"),
    ("extern \"C\" declaration of a system function",
     "src/core/clock.cpp:1: declares the C function kill: a system function declared by hand outside platform/"),
    ("system function declared in an extern \"C\" block",
     "src/core/clock.cpp:3: declares the C function close: a system function declared by hand outside platform/"),
    ("system function declared under an assembler name",
     "src/core/clock.cpp:5: an assembler name or inline assembly outside platform/"),
    ("inline assembly in a function's body",
     "src/core/clock.cpp:7: an assembler name or inline assembly outside platform/"),
    ("global OS call after including platform/unique_fd.h",
     "src/relay/pipe.cpp:7: calls ::read() of <unistd.h> outside platform/"),
    ("unqualified OS call after including platform/unique_fd.h",
     "src/relay/pipe.cpp:8: calls close() of <unistd.h> outside platform/"),
    ("OS call in a macro's body", "src/core/share.cpp:6: calls ::close() of <unistd.h> outside platform/"),
    ("std::getenv brought by <string>", "src/relay/proxy.cpp:5: calls std::getenv() of <stdlib.h> outside platform/"),
    ("thread started by hand outside platform/",
     "src/relay/pipe.cpp:11: a thread started outside platform's start_thread"),
    ("thread started by hand in platform/, beside its start",
     "src/platform/env_posix.cpp:8: a thread started outside platform's start_thread"),
    ("named thread started by hand",
     "src/platform/env_posix.cpp:9: a thread started outside platform's start_thread"),
    ("lambda emplaced into a vector of threads declared in a header",
     "src/relay/workers.cpp:13: a thread started outside platform's start_thread"),
    ("member function emplaced into a vector of threads",
     "src/relay/workers.cpp:14: a thread started outside platform's start_thread"),
    ("function emplaced into a vector of jthreads named by an alias",
     "src/relay/workers.cpp:16: a thread started outside platform's start_thread"),
    ("callable emplaced into an optional thread",
     "src/relay/workers.cpp:18: a thread started outside platform's start_thread"),
    ("std::async",
     "src/relay/workers.cpp:19: a thread started outside platform's start_thread"),
    ("std::make_unique of a thread",
     "src/relay/workers.cpp:20: a thread started outside platform's start_thread"),
    ("named thread given a function in braces",
     "src/relay/workers.cpp:21: a thread started outside platform's start_thread"),
    ("temporary thread pushed into a vector, reported once",
     "src/relay/workers.cpp:22: a thread started outside platform's start_thread"),
    ("named thread given a member function",
     "src/relay/workers.cpp:32: a thread started outside platform's start_thread"),
    ("folder outside the order", "src/widgets/button.cpp: folder widgets/ has no place in the order of the libraries"),
]


class LayersCheck(unittest.TestCase):
    def test_reports_one_fault_per_rule_and_nothing_else(self):
        faults = layers.check(TREE)
        for rule, fault in EXPECTED:
            with self.subTest(rule=rule):
                self.assertEqual(faults.count(fault), 1, f"{fault!r} not in {faults}")
        self.assertEqual(sorted(faults), sorted(f for _, f in EXPECTED))

    def test_the_command_prints_the_faults_and_fails(self):
        run = subprocess.run([sys.executable, str(HERE / "layers.py"), str(TREE)], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(sorted(run.stdout.splitlines()), sorted(f for _, f in EXPECTED))


if __name__ == "__main__":
    unittest.main()
