// The main body of the process: assembles the application and runs the event loop.
#pragma once

namespace pk::app {

// Returns only for a run that ends before its event loop: the code of a second launch that handed
// its arguments over (0) or was refused (1). A run that reaches the event loop ends the process
// here, with the application still in place: by the restart's exec, by the exit code of the loop,
// or by a fatal error.
int run_app(int argc, char** argv);

}  // namespace pk::app
