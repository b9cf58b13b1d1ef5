#include "app/run_app.h"

#include <optional>

#include "config/context.h"
#include "core/panic.h"
#include "desktop/app_window.h"
#include "desktop/toolkit.h"
#include "platform/thread.h"

namespace pk::app {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Builds the built-in configuration on a thread with an 8 MiB stack and waits for it.
config::AppContext build_context_on_big_stack() {
  std::optional<config::AppContext> context;
  const bool started = platform::run_on_thread_with_stack(kContextStackBytes, [&] {
    if (!run_thread_body("context", [&] { context = config::build_context(); })) context.reset();
  });
  if (!started) fatal_error("unable to create thread with 8MiB stack");
  if (!context) fatal_error("error while creating the application context", 101);
  return std::move(*context);
}

}  // namespace

int run_app(int /*argc*/, char** /*argv*/) {
  config::AppContext context = build_context_on_big_stack();
  if (!desktop::init_toolkit()) fatal_error("не удалось собрать приложение: no display");

  desktop::WindowSpec spec;
  spec.title = context.product_name;
  spec.width = 1280;
  spec.height = 860;
  spec.icon = context.default_window_icon;
  auto* window = desktop::create_app_window(spec, [] { desktop::quit_main_loop(); });
  desktop::show_window(window);
  desktop::run_main_loop();
  return 0;
}

}  // namespace pk::app
