#include "shell/core.h"

namespace pk::shell {

Core::Core(CoreParts parts)
    : app_handle(std::move(parts.app_handle)),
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
      isolated(parts.isolated),
      glass(parts.glass) {}

std::shared_ptr<shell::TrayHandles> tray_handles(const Core& core) { return core.tray_slot.get(); }

}  // namespace pk::shell
