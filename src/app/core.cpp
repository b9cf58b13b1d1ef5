/*
 * Builds the shell's shared state by moving the prepared parts into it.
 */
#include "app/core.h"

namespace pk::app {

Core::Core(CoreParts parts)
    : app_handle(std::move(parts.app_handle)),
      main_window(std::move(parts.main_window)),
      backend(std::move(parts.backend)),
      prefs_store(std::move(parts.prefs_store)),
      monitor(std::move(parts.monitor)),
      update_state(std::move(parts.update_state)),
      notifier(std::move(parts.notifier)),
      pending_route(std::move(parts.pending_route)),
      isolated(parts.isolated),
      window_shown(parts.window_shown) {}

// The returned shared_ptr keeps the handles alive for as long as the caller holds it, even if the
// slot changes meanwhile.
std::shared_ptr<shell::TrayHandles> tray_handles(const Core& core) { return core.tray_slot.get(); }

}  // namespace pk::app
