/*
 * Switches the start at login on and off and reads its state through one shared entry description,
 * so that writing, removing and reading address the same autostart entry.
 */
#include "app/run_at_login.h"

#include "app/url_scheme.h"

#include "config/identity.h"
#include "core/data_dir.h"
#include "platform/environment.h"
#include "platform/scheme_handler.h"

namespace pk::app {

const platform::AutostartEntry& autostart_entry() {
  static const platform::AutostartEntry entry{std::string(config::kIdentifier) + ".desktop", config::kProductName,
                                              {"--hidden"}, kAppIconName};
  return entry;
}

std::expected<void, std::string> set_run_at_login(bool on) {
  const auto folders = platform::xdg_user_folders(platform::get_env);
  if (!folders) return std::unexpected(folders.error());
  // Removal needs no program path, so it comes first and works even when that path cannot be read.
  if (!on) return platform::disable_autostart(*folders, autostart_entry());
  const auto exe = platform::executable_path();
  if (!exe) return std::unexpected(std::string("the program's own path cannot be read"));
  return platform::enable_autostart(*folders, autostart_entry(), strip_verbatim_prefix(*exe));
}

std::expected<bool, std::string> run_at_login_enabled() {
  const auto folders = platform::xdg_user_folders(platform::get_env);
  if (!folders) return std::unexpected(folders.error());
  return platform::autostart_enabled(*folders, autostart_entry());
}

Prefs prefs_for_ui(const shell::Core& core) {
  Prefs prefs = prefs_snapshot(core.prefs_store);
  if (core.isolated) return prefs;
  // The condition asks whether the state could be read, not whether it is on: a readable "off"
  // still sets autostart to false.
  if (const auto live = run_at_login_enabled()) prefs.autostart = *live;
  return prefs;
}

}  // namespace pk::app
