// The process-wide state that handlers reach before and after the setup step: the application
// handle (made before the event loop runs) and Core (handed over by the setup step).
#pragma once

#include <memory>

#include "state/core.h"

namespace pk::app {

void set_application_handle(std::shared_ptr<desktop::Application> app);
std::shared_ptr<desktop::Application> application_handle();

// Core once the setup step has built it; null before.
void manage_core(state::SharedCore core);
state::SharedCore managed_core();

}  // namespace pk::app
