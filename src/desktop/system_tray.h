// The tray icon and its menu. Tray is the narrow interface the shell drives it through (a test uses
// RecordingTray in its place); make_tray makes the toolkit's one: a status-notifier item on the
// session bus, whose menu the desktop's tray host reads over D-Bus, or an icon embedded in an
// XEmbed tray when no host watches for status-notifier items. Having no tray host at all is no
// error: the icon is made and waits for one.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/image.h"
#include "desktop/menu_model.h"

namespace pk::desktop {

// What the user did to the icon itself. This desktop reports a click when the tray host is about
// to show the menu; the other kinds are never reported here.
enum class TrayIconEvent { click, double_click, enter, move, leave };

struct TraySpec {
  std::string id;  // the icon's identifier
  RgbaImage icon;
  std::string tooltip;
  // The menu, in order: items and separators.
  std::vector<MenuEntry> entries;
  // Items made with the menu but kept out of it until insert() puts them in.
  std::vector<MenuEntry> detached;
  MenuActivated on_activate;                         // main thread
  std::function<void(TrayIconEvent)> on_icon_event;  // main thread
};

// Every call may come from any thread and returns at once: the change is carried out on the main
// thread, in call order, and never waited for. Errors of the toolkit are dropped. Items are named
// by their ids; an unknown id is ignored.
class Tray {
 public:
  virtual ~Tray() = default;

  virtual void set_text(std::string_view id, std::string_view text) = 0;
  virtual void set_enabled(std::string_view id, bool enabled) = 0;
  // Puts an item that is out of the menu back in at that position (0 = first, counted over the
  // entries in the menu then; a position past the end appends). An item in the menu stays where it is.
  virtual void insert(std::string_view id, std::size_t position) = 0;
  // Takes an item out of the menu; it keeps its text and state for a later insert.
  virtual void remove(std::string_view id) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void set_icon(const RgbaImage& image) = 0;
  virtual void set_tooltip(std::string_view text) = 0;

  // The menu as it now stands (with the changes asked for so far), in order; any thread.
  virtual std::vector<MenuEntry> entries() const = 0;

  // Whether the user can see the icon now: it is visible and a tray host of the desktop takes it (a
  // status-notifier host is connected, or an XEmbed tray runs). Main thread.
  virtual bool shown() const = 0;
};

// Makes the tray icon, shown, with its menu. Main thread, after init_toolkit; the error is the
// toolkit's.
std::expected<std::shared_ptr<Tray>, std::string> make_tray(TraySpec spec);

// Removes the image files (and their folders) of every tray made in this process. The tray lives
// until the process ends, which ends without destructors: call this once the event loop is over.
// A tray still in use afterwards keeps working but its host can no longer load its picture.
void remove_tray_files();

// make_tray as a value, so that a caller can be handed another maker (a test's fake).
using TrayMaker = std::function<std::expected<std::shared_ptr<Tray>, std::string>(TraySpec)>;

}  // namespace pk::desktop
