// The tray status loop: asks the back end for its status at every cycle, keeps it in Core and
// shows it in the tray. The lifecycle thread (commands.h) starts it once the back end's first
// page is open; it ends when the back end is being stopped.
#pragma once

#include <memory>

namespace pk::state {
struct Core;
}

namespace pk::backend {

// The loop's body; returns when the back end is being stopped.
void run_tray_status_loop(std::shared_ptr<state::Core> core);

}  // namespace pk::backend
