#!/usr/bin/env python3
"""The layers check on a small tree (tests/fixtures/layers/src) that holds one fault per rule beside
uses each rule allows: exactly the faults below are reported, each once."""

import pathlib
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no cache folder in the checkout
sys.path.insert(0, str(HERE))
import layers  # noqa: E402

TREE = HERE / "fixtures" / "layers" / "src"

# (rule, the fault it reports in the tree)
EXPECTED = [
    ("link to a higher folder", "core/CMakeLists.txt:2: pk_core links pk_config: core/ may not use config/ (not below it)"),
    ("toolkit library outside desktop/",
     "backend/CMakeLists.txt:2: pk_backend links PkgConfig::GTK3: a toolkit library outside desktop/"),
    ("include of a higher folder",
     'backend/start.cpp:3: #include "shell/menu.h": backend/ may not include shell/ (not below it)'),
    ("OS header outside platform/", "core/home.cpp:1: #include <stdlib.h>: an OS header outside platform/"),
    ("system-dependent filesystem call outside platform/",
     "core/share.cpp:5: std::filesystem's read_symlink outside platform/ (depends on the system's file model)"),
    ("test fixture outside test code",
     'desktop/tray_gtk.cpp:3: #include "fake_tray_host.h": a test fixture outside test code'),
    ("toolkit header outside desktop/",
     "shell/tray.cpp:1: #include <gtk/gtk.h>: a toolkit header outside desktop/ and platform/*_gio"),
    ("include of no library", 'shell/tray.cpp:4: #include "third/party.h": third/ is no library'),
    ("forward declaration of a higher folder's type",
     "backend/records.h:8: declares shell/'s type TrayHandles: backend/ may not name shell/ (not below it)"),
    ("folder outside the order", "widgets/button.cpp: folder widgets/ has no place in the order of the libraries"),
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
