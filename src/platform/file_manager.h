// The desktop's file manager over D-Bus (org.freedesktop.FileManager1): a folder handed to it opens
// in a window of the file manager the user runs, as the desktop itself would show it.
#pragma once

#include <string>

namespace pk::platform {

// Starts, once per process, a watch of who owns the file manager's name on the session bus. The
// watch runs on a thread of its own for the rest of the process; nothing waits for it. Without a
// session bus nothing is ever owned. Only the program's start (and a test that wants the file
// manager) starts it: nothing else does, so no other code or test runs with its thread.
void watch_file_manager();

// Whether the watch has seen the name owned (false until its first answer).
bool file_manager_available();

// When the watch has seen the file manager's name owned: sends it ShowFolders with the folder's
// file:// URI and returns true without waiting for its reply. False (nothing sent) otherwise,
// also while no watch runs.
bool show_folder_in_file_manager(const std::string& absolute_folder);

}  // namespace pk::platform
