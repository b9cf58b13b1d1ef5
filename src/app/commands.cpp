#include "app/commands.h"

namespace pk::app {

bool dispatch_command(const desktop::BridgeCall&, const desktop::BridgeReply&) {
  // The command table is not built yet: every command is answered as one that no handler serves.
  return false;
}

}  // namespace pk::app
