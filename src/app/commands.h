// The shell's command handler: every call a page makes, after the permission check.
#pragma once

#include <optional>
#include <string>

#include "state/core.h"
#include "desktop/page_bridge.h"

namespace pk::app {

// Runs the named command and answers through the reply; false when no command of that name is
// served (the page's call then fails with "Command <name> not found"). core is null before the
// setup step has built it.
bool dispatch_command(const desktop::BridgeCall& call, const desktop::BridgeReply& reply,
                      const state::SharedCore& core);

// restart_app: records the page to open after the restart (sanitised; "/" without a path) in
// open-after-restart.txt, logs it, and starts the restart thread.
void restart_app(const state::SharedCore& core, const std::optional<std::string>& path);

}  // namespace pk::app
