// Test code only: moves a run state to "the back end's pages are shown" as the start sequence
// does, leaving any pending route where it is.
#pragma once

#include "backend/run_state.h"

namespace pk::backend::testing {

inline void mark_backend_ready(RunState& run) {
  (void)run.begin_switch(/*keep_pending=*/true);
  while (run.end_switch()) {
  }
}

}  // namespace pk::backend::testing
