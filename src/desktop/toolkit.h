// The toolkit on the main thread, and posting work to it from any thread (the event loop itself
// is run by Application).
#pragma once

#include <functional>

namespace pk::desktop {

// Opens the display; false when there is none. Call once on the main thread before anything else here.
bool init_toolkit();

// Queues the function to run on the main thread's event loop; never waits for it.
void post_to_main(std::function<void()> task);

// Whether the calling thread is the one that runs the main thread's event loop (owns its context).
bool on_main_thread();

// Runs queued main-thread work for up to the given time (for tests).
void pump_main_loop_for_ms(int milliseconds);

}  // namespace pk::desktop
