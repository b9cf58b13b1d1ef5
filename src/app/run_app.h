// The main body of the process: assembles the application and runs the event loop.
#pragma once

namespace pk::app {

// Never returns normally: the process ends from inside the event loop or by a fatal error.
int run_app(int argc, char** argv);

}  // namespace pk::app
