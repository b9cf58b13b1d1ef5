// The shell's command handler: every call a page makes, after the permission check.
#pragma once

#include "desktop/page_bridge.h"

namespace pk::app {

// Runs the named command and answers through the reply; false when no command of that name is
// served (the page's call then fails with "Command <name> not found").
bool dispatch_command(const desktop::BridgeCall& call, const desktop::BridgeReply& reply);

}  // namespace pk::app
