/*
 * Assembles the shared record by moving in the parts from the setup step and creating the shell's
 * own three state records with their defaults.
 */
#include "shell/core.h"

#include "shell/menu.h"
#include "shell/notices.h"
#include "shell/tray_status.h"

namespace pk::shell {

// backend_reach is not in the list and so starts as not answering, with no losses counted.
Core::Core(CoreParts parts)
    : app(parts.app),
      main_window(std::move(parts.main_window)),
      layout(std::move(parts.layout)),
      log(std::move(parts.log)),
      backend(std::move(parts.backend)),
      prefs_store(std::move(parts.prefs_store)),
      monitor(std::move(parts.monitor)),
      update_state(std::move(parts.update_state)),
      notifier(std::move(parts.notifier)),
      launcher_badge(std::move(parts.launcher_badge)),
      message_dialogs(std::move(parts.message_dialogs)),
      bridge_authority(std::move(parts.bridge_authority)),
      run(std::move(parts.pending_route), parts.window_shown),
      notices(std::make_unique<NoticeState>()),
      tray_status(std::make_unique<TrayStatusState>()),
      menus(std::make_unique<MenuSlots>()),
      isolated(parts.isolated),
      glass(parts.glass) {}

// Defined here because the unique_ptr members can delete their records only where those types are
// complete.
Core::~Core() = default;

}  // namespace pk::shell
