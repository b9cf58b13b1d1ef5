// The system's open dialogs for a file or a folder: the desktop portal's chooser where the toolkit
// uses one, else the toolkit's own. No owner window and not modal, so the main window keeps taking
// input and several dialogs may be open at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pk::desktop {

// One named filter: the files whose names end in "." and one of the extensions (any letter case).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// What the user chose: the local path as text (bytes that are not UTF-8 become U+FFFD), or nothing
// when the dialog was cancelled or the choice is no local file.
using DialogChoice = std::optional<std::string>;

// Opens an open-file dialog (no title, no starting folder) with the one filter, on the main thread,
// and blocks the calling thread until it is closed. Never call it on the main thread.
std::expected<DialogChoice, std::string> pick_file_blocking(const std::optional<FileFilter>& filter);

// The same with a folder dialog.
std::expected<DialogChoice, std::string> pick_folder_blocking();

}  // namespace pk::desktop
