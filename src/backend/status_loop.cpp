#include "backend/status_loop.h"

namespace pk::backend {

// The tray and the status record arrive with the tray's own code; until then there is nothing to
// poll for, and the loop ends at once.
void run_tray_status_loop(std::shared_ptr<state::Core>) {}

}  // namespace pk::backend
