// The commands that hand folders, links and calendar events to the user's programs, and the two
// that show the system's open dialogs. Each answers nothing on success or the text the page gets.
// Those that hand something over wait a moment for the launcher (platform::open_outside_checked),
// so they run on the task pool: a launcher that finds no program is a failure with its reason.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shell/core.h"
#include "desktop/dialogs.h"

namespace pk::app {

// open_data_dir: the data directory in the file manager; "Не получилось открыть папку" (translated)
// when nothing could be started, followed by ": " and the launcher's reason when it failed.
std::expected<void, std::string> open_data_dir(const shell::Core& core);

// open_folder: an absolute path (beginning with '/', without NUL) naming an existing folder, links
// followed, handed over as sent; else, or when nothing could be started, "Не получилось открыть
// папку" (translated), with ": " and the launcher's reason when it failed.
std::expected<void, std::string> open_folder(const std::string& path);

// open_external: a URL whose scheme is mailto, or http or https with a host, handed over as the
// URL parser serializes it (so "https:x.example" goes out as "https://x.example/"). A text with a
// NUL or another ASCII control, or with a blank at either end, is refused as well. Refusal:
// "Можно открыть только адрес http, https или mailto" (translated); a start error or a launcher
// that failed: its own text.
std::expected<void, std::string> open_external(const std::string& url);

// open_ics: an accepted name and calendar text (shell/calendar_file.h) written to this user's
// private calendar folder and handed over. A refused name or text: "Не получилось открыть
// событие" (translated); nothing started or a launcher that failed: the same with ": " and the
// reason; a file error: the system's text.
std::expected<void, std::string> open_ics(const std::string& name, const std::string& content);

// The one filter of pick_file for a kind ("mail", "backup", exactly); nothing for any other kind.
std::optional<desktop::FileFilter> pick_file_filter(const std::string& kind);

// pick_file and pick_folder, run on a task: the dialog on the main thread while this thread waits;
// the chosen path, nothing for a cancelled dialog, or the error text. pick_file with a kind that
// has no filter answers "Не получилось открыть папку" (translated) and opens nothing.
std::expected<desktop::DialogChoice, std::string> pick_file(const std::string& kind);
std::expected<desktop::DialogChoice, std::string> pick_folder();

}  // namespace pk::app
