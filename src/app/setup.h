// The setup step: runs once on the main thread when the event loop is ready, settles everything the
// rest of the program relies on (back-end port, data directory and its lock, preferences, main
// window, relay, back-end record, Core), applies run-at-login, language, menus and tray, and
// starts the background threads: the system.json writer, the nightly update loop and the back-end
// start (backend/start.h). It waits for none of them. An error it returns ends the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core.h"
#include "backend/start.h"
#include "config/context.h"
#include "core/i18n.h"
#include "platform/unique_fd.h"
#include "relay/net_relay.h"

namespace pk::desktop {
class Application;
class LauncherBadge;
class MessageDialogs;
class Notifier;
}

namespace pk::app {

struct SetupInputs {
  // Bound to Core once it is built: what the handlers made before it reach it through.
  shell::SharedCoreLink core_link = std::make_shared<shell::CoreLink>();
  std::vector<std::string> args;                       // the command line, program path first
  std::string identifier;                              // the program's identifier (the per-user folders' name)
  std::string system_lang;                             // the system's language, read once at start
  std::optional<std::filesystem::path> data_override;  // set: an isolated run
  std::shared_ptr<const config::AppContext> context;
  std::optional<RgbaImage> window_icon;
  std::shared_ptr<desktop::Notifier> notifier;              // made at process start, kept in Core
  std::shared_ptr<desktop::LauncherBadge> launcher_badge;  // the same
  std::shared_ptr<desktop::MessageDialogs> message_dialogs;  // the same
  // Where the window's state is kept (restored before it is shown).
  std::filesystem::path window_state_file;
};

// What setup leaves for the rest of the process, which holds it until the event loop has ended.
struct SetupResult {
  shell::SharedCore core;
  std::shared_ptr<desktop::MainWindow> main_window;
  // The relay, when it could be started: stopped at the final exit, once the back end is stopped.
  std::optional<relay::NetRelay> relay;
  platform::UniqueFd data_dir_lock;  // held while the process runs
};

// Why the data folder cannot be used: the line for standard error, and the same reason for the
// user as a text of the translation tables with the values of its placeholders.
struct DataDirRefusal {
  std::string line;
  std::string text;
  TextPairs values;
};

// The refusal of a folder another running program holds (its note: the holder's pid, perhaps
// with blanks and a line end), and of one that cannot be used for the reason given; both name the
// folder, the second when there is one (a per-user folder that cannot be found has none).
DataDirRefusal data_dir_in_use(const std::filesystem::path& data_dir, std::string holder_note);
DataDirRefusal data_dir_unusable(const std::optional<std::filesystem::path>& data_dir, std::string reason);

// The start line written to desktop.log.
std::string start_line(const std::string& version, std::uint16_t port, const std::filesystem::path& app_dir,
                       bool relay, bool proxy, bool isolated, bool hidden);

// The setup step of the running application, which Core gets a reference to (run_app keeps it
// until the process ends). A data folder that cannot be used ends the start: the line goes to
// standard error at once, for a terminal or a session that ends the run while the dialog waits;
// then the reason is shown to the user (title and text in the system's language) until the user
// closes the dialog or a termination signal comes, and the process ends with code 1.
std::expected<SetupResult, std::string> setup_app(desktop::Application& app, SetupInputs inputs);

}  // namespace pk::app
