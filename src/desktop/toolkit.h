// The toolkit's event loop on the main thread, and posting work to it from any thread.
#pragma once

#include <functional>

namespace pk::desktop {

// Opens the display; false when there is none. Call once on the main thread before anything else here.
bool init_toolkit();

// Runs the event loop on the calling (main) thread until quit_main_loop is called.
void run_main_loop();

// Asks the event loop to return; callable from any thread.
void quit_main_loop();

// Queues the function to run on the main thread's event loop; never waits for it.
void post_to_main(std::function<void()> task);

// Runs queued main-thread work for up to the given time (tests and nested waits only).
void pump_main_loop_for_ms(int milliseconds);

}  // namespace pk::desktop
