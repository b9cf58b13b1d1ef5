/*
 * Carries one settings change from the page to its effects and the store. The value is checked on
 * a working copy, then a theme, language or run-at-login change takes effect, then the copy is
 * stored, and the remaining effects follow. A refused value or a failed run-at-login change
 * returns before anything is stored.
 */
#include "app/set_pref.h"

#include "app/run_at_login.h"
#include "backend/backend.h"
#include "core/i18n.h"
#include "core/languages.h"
#include "core/log.h"
#include "desktop/application.h"
#include "desktop/launcher_badge.h"
#include "desktop/menu_bar.h"
#include "shell/menu.h"
#include "shell/pref_change.h"
#include "shell/theme.h"
#include "shell/tray.h"
#include "shell/update_offer.h"
#include "updates/check.h"

namespace pk::app {

std::expected<std::string, std::string> set_pref(const shell::SharedCore& core, const std::string& key,
                                                 const nlohmann::json& value) {
  const Log& log = *core->log;
  const Prefs before = prefs_snapshot(core->prefs_store);
  Prefs working = clone_prefs(before);
  if (auto checked = shell::apply_pref_value(working, key, value); !checked) return std::unexpected(checked.error());

  // Other keys go on even with an unchanged value: they are stored again and their effects run.
  if ((key == "lang" || key == "theme") && working == before) return prefs_to_json(working);

  if (key == "theme") shell::apply_theme(core->main_window.get(), working.theme);

  // set_language answers whether the language changed, so a setting that resolves to the language
  // in use rebuilds nothing.
  if (key == "lang" && set_language(language_for_setting(working.lang, core->backend->system_lang))) {
    if (const auto menu_bar = core->menus->menu_bar.get()) {
      shell::rebuild_menus_for_language(core, *menu_bar);
    } else {
      shell::retitle_tray(*core);
    }
  }

  if (key == "autostart") {
    if (core->isolated) {
      log.write(std::string("autostart=") + (working.autostart ? "true" : "false") +
                " (проверочный запуск: вход в систему не трогаю)");
    } else if (auto applied = set_run_at_login(working.autostart); !applied) {
      log.write("autostart: " + applied.error());
      return std::unexpected(translate("Не получилось изменить запуск при входе"));
    }
  }

  // The type is tested first because reading a bool from another JSON type throws. Turning a
  // switch off leaves earlier consent as it is.
  const bool consent = key.starts_with("notify.") && value.is_boolean() && value.get<bool>();
  if (auto stored = update_prefs(core->prefs_store, [&](PrefsFile& file) {
        file.prefs = clone_prefs(working);
        if (consent) file.notify_consent = true;
      });
      !stored)
    return std::unexpected(stored.error());

  // Invalid UTF-8 in the value is replaced; the default handling would throw here, after the
  // change was stored.
  log.write("pref " + key + "=" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  if (key == "dockBadge" && core->launcher_badge) shell::refresh_badge(*core, *core->launcher_badge);
  if (key == "menubarIcon") shell::set_tray_visible(*core, working.menubar_icon);
  if (key == "updates.check" && working.updates_check && core->update_state && core->app) {
    // The task holds its own share of Core, which keeps the update state and the log alive while
    // the check runs.
    core->app->tasks().spawn([core] {
      updates::CheckContext context;
      context.log = [core](std::string_view line) { core->log->write(line); };
      context.offer = [core] { shell::offer_update(core); };
      updates::background_update_check(*core->update_state, context);
    });
  }
  if (key == "notify.updates" || key == "updates.install") shell::offer_update(core);

  return prefs_to_json(prefs_for_ui(*core));
}

}  // namespace pk::app
