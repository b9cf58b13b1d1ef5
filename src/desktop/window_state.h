// Restores and saves the main window's place (size, position, maximised, decorations, full
// screen), never its visibility.
#pragma once

#include <filesystem>

#include "core/window_place_file.h"

namespace pk::desktop {

class MainWindow;

// Applies the saved state in the file, when there is one, to the window (main thread, before it
// is first shown).
void restore_window_state(MainWindow& window, const std::filesystem::path& file);

// The window's state (main thread): while it is visible, as it is now; once hide() has hidden it,
// as it was just before (every quit hides the window before the state is saved); nothing for a
// window without a toolkit window.
std::optional<WindowState> capture_window_state(MainWindow& window);

// Saves the current state to the file (main thread); failures are dropped.
void store_window_state(MainWindow& window, const std::filesystem::path& file);

}  // namespace pk::desktop
