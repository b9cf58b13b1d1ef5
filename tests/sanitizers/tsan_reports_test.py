#!/usr/bin/env python3
"""The judge of the thread sanitizer's reports on a report GLib made alone (taken from a run in
which GLib's D-Bus thread freed what another thread of GLib had allocated), on the same report
with one frame of ours, on one with a thread-creation stack of ours, and on a fatal error."""

import pathlib
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no cache folder in the checkout
sys.path.insert(0, str(HERE))
import tsan_reports  # noqa: E402

GLIB_ALONE = """==================
WARNING: ThreadSanitizer: data race (pid=7699)
  Write of size 8 at 0x7b0800008160 by thread T7:
    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2+0x47e82)
    #1 <null> <null> (libglib-2.0.so.0+0x50eee)

  Previous write of size 8 at 0x7b0800008160 by thread T5:
    #0 malloc ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:647 (libtsan.so.2+0x3ebb8)
    #1 g_malloc <null> (libglib-2.0.so.0+0x5a658)
    #2 <null> <null> (libstdc++.so.6+0xd44a2)

  Thread T7 'gdbus' (tid=7787, running) created by thread T5 at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)
    #1 <null> <null> (libglib-2.0.so.0+0xa9213)
    #2 <null> <null> (libstdc++.so.6+0xd44a2)

  Thread T5 (tid=7781, running) created by thread T4 at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)
    #1 pk::platform::watch_file_manager() ../src/platform/file_manager_gio.cpp:70 (pk_shell_test+0x3837ca)

SUMMARY: ThreadSanitizer: data race (/lib/x86_64-linux-gnu/libglib-2.0.so.0+0x50eee)
==================
"""

OURS = GLIB_ALONE.replace(
    "    #1 g_malloc <null> (libglib-2.0.so.0+0x5a658)\n",
    "    #1 g_malloc <null> (libglib-2.0.so.0+0x5a658)\n"
    "    #2 pk::platform::run_watch(_GDBusConnection*) ../src/platform/file_manager_gio.cpp:40 (pk_shell_test+0x3833aa)\n")

# Our thread's start in the middle of a stack is not the thread's start frame that is left out.
OUR_MIDDLE = GLIB_ALONE.replace(
    "    #1 <null> <null> (libglib-2.0.so.0+0x50eee)\n",
    "    #1 <null> <null> (libstdc++.so.6+0xd44a2)\n    #2 <null> <null> (libglib-2.0.so.0+0x50eee)\n")

FATAL = "FATAL: ThreadSanitizer: unexpected memory mapping 0x5581a0a4f000-0x5581a0a77000\n"


class Judge(unittest.TestCase):
    def run_on(self, *texts):
        with tempfile.TemporaryDirectory() as d:
            for i, t in enumerate(texts):
                (pathlib.Path(d) / f"pk_test.{i}").write_text(t)
            return tsan_reports.main(["tsan_reports.py", d])

    def test_a_report_of_glib_alone_is_left_aside(self):
        self.assertTrue(tsan_reports.is_glibs_own(GLIB_ALONE))
        self.assertEqual(self.run_on(GLIB_ALONE), 0)
        self.assertEqual(self.run_on(), 0)

    def test_a_frame_of_ours_or_text_that_is_no_report_fails(self):
        self.assertFalse(tsan_reports.is_glibs_own(OURS))
        self.assertFalse(tsan_reports.is_glibs_own(OUR_MIDDLE))
        self.assertEqual(self.run_on(GLIB_ALONE, OURS), 1)
        self.assertEqual(self.run_on(GLIB_ALONE + OURS), 1)
        self.assertEqual(self.run_on(FATAL), 1)

    def test_a_report_without_stacks_is_ours(self):
        self.assertFalse(tsan_reports.is_glibs_own(
            "WARNING: ThreadSanitizer: data race (pid=1)\nSUMMARY: ThreadSanitizer: data race\n"))


if __name__ == "__main__":
    unittest.main()
