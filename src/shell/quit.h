// Quitting: every way of quitting (the menu's and the tray's quit items, an exit request of the
// desktop, the end of a migration during which a quit was asked) leads to request_quit, which
// either defers the quit to the end of the database migration or, once per process, hides the
// window and the tray icon and hands the rest to the quit thread.
#pragma once

#include "shell/core.h"
#include "desktop/application.h"

namespace pk::shell {

// Any thread, any number of times; returns at once. The run state decides (begin_quit): while a
// migration runs, the quit is remembered for its end, and the quitting note ("Закончу обновление
// и сразу закроюсь.") and the window are shown. Otherwise only the first call acts: hides the
// window and the tray icon, logs "quit: окно спрятано, останавливаю процессы" and starts
// quit_thread on a thread of its own.
void request_quit(const SharedCore& core);

// The quit thread: the install at quit (install_at_quit, which stops the back end itself when it
// installs), then stop_backend (every back-end child gone), the exit allowed in the run state, and
// exit_app_on_main_thread posted to the main thread; when the event loop takes no more work, the
// exit goes to the application directly (Application::exit).
void quit_thread(SharedCore core);

// Main thread: asks the application to end the event loop with exit code 0.
void exit_app_on_main_thread(desktop::Application& app);

}  // namespace pk::shell
