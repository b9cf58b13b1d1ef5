// The shell's command handler: every call a page makes, after the permission check.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/page_bridge.h"
#include "shell/core.h"

namespace pk::app {

// Runs the named command and answers through the reply; false when no command of that name is
// served (the page's call then fails with "Command <name> not found"). Names match exactly.
//
// The arguments are taken in order: Core first (null before the setup step has built it), then the
// named members of the call's object; one that cannot be taken (no Core, a member missing or of the
// wrong JSON type) is answered with its argument error and the command does not run. Inline
// commands answer before this returns; the task commands (check_update, install_update, pick_file,
// pick_folder) are moved to the
// application's task pool, where they take their named arguments the same way. Every command
// answers exactly once.
bool dispatch_command(const desktop::BridgeCall& call, const desktop::BridgeReply& reply,
                      const shell::SharedCore& core);

// app_info: version, build, dataDir, prefs (prefs_for_ui), update, notifyConsent, in that order,
// as compact JSON text.
std::string app_info(const shell::Core& core);

// restart_app: records the page to open after the restart (sanitised; "/" without a path) in
// open-after-restart.txt, logs it, and starts the restart thread.
void restart_app(const shell::SharedCore& core, const std::optional<std::string>& path);

}  // namespace pk::app
