// Quitting: every way of quitting (the menu's and the tray's quit items, an exit request of the
// desktop, the end of a migration during which a quit was asked) leads to request_quit, which
// either defers the quit to the end of the database migration or, once per process, hides the
// window and the tray icon and hands the rest to the quit thread.
#pragma once

#include "app/core.h"
#include "desktop/application.h"

namespace pk::shell {

// Any thread, any number of times; returns at once. While a migration runs: sets
// quit_after_migration, shows the quitting note on the start page ("Закончу обновление и сразу
// закроюсь.") and the window, and returns, unless the migration has ended meanwhile (then it quits
// at once: the start sequence may have looked at the flag before it was set). Otherwise only the
// first call acts (quit_started taken by exchange): hides the window and the tray icon, logs
// "quit: окно спрятано, останавливаю процессы" and starts quit_thread on a thread of its own.
void request_quit(const app::SharedCore& core);

// The quit thread: the install at quit (when its hook is set), then stop_backend (every back-end
// child gone), exit_allowed set, and exit_app_on_main_thread posted to the main thread.
void quit_thread(app::SharedCore core);

// Main thread: asks the application to end the event loop with exit code 0.
void exit_app_on_main_thread(desktop::Application& app);

}  // namespace pk::shell
