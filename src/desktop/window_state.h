// Restores and saves the main window's place (size, position, maximised, decorations, full
// screen), never its visibility.
#pragma once

#include <filesystem>

#include "core/window_place_file.h"

namespace pk::desktop {

class MainWindow;

// Applies the saved state in the file, when there is one, to the window (main thread, before it
// is first shown), and from then on follows the window's normal size and place: those it has while
// neither maximised nor full screen. A saved size and place are the normal ones, which the window
// goes back to when it leaves a saved maximised or full-screen state.
void restore_window_state(MainWindow& window, const std::filesystem::path& file);

// The window's state (main thread): while it is visible, as it is now; once hide() has hidden it,
// as it was just before (every quit hides the window before the state is saved); nothing for a
// window without a toolkit window. For a window maximised or full screen the size and place are
// its normal ones (as restore_window_state followed them), so the file keeps them beside the flags.
std::optional<WindowState> capture_window_state(MainWindow& window);

// Saves the current state to the file (main thread); failures are dropped.
void store_window_state(MainWindow& window, const std::filesystem::path& file);

}  // namespace pk::desktop
