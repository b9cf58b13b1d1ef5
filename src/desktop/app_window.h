// A top-level window of the application: title, size, background and icon.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/image.h"

typedef struct _GtkWidget GtkWidget;

namespace pk::desktop {

struct WindowSpec {
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::optional<RgbaImage> icon;
};

// Creates the window hidden; on_close_request runs when the user asks to close it (the window
// stays unless the handler destroys or hides it).
GtkWidget* create_app_window(const WindowSpec& spec, std::function<void()> on_close_request);

// Shows the window with its contents and brings it forward.
void show_window(GtkWidget* window);

// Hides the window; it keeps its contents and state.
void hide_window(GtkWidget* window);

}  // namespace pk::desktop
