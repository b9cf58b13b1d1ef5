// Desktop notifications: a notification with a title and a body that the desktop shows, and the
// user's click on it reported back with the data the notification carried. Notifier is the narrow
// interface the shell uses (a test uses RecordingNotifier in its place); make_gdbus_notifier makes
// the one that speaks org.freedesktop.Notifications on the session bus.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pk::desktop {

// What a notification carries for its actions ("url" → the route, as a JSON string).
using NotificationExtra = std::map<std::string, nlohmann::json>;

// Told of an action on a notification this process showed: "tap" for a click on the notification
// itself, any other action by its own name; the extra it was shown with, or nothing when the
// notifier no longer has it.
using NotificationListener =
    std::function<void(const std::string& action, const std::optional<NotificationExtra>& extra)>;

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Shows the notification: the title and the body as plain text (handed over even when empty),
  // the extra kept for its actions. Any thread; blocks for at most the call time-out and never
  // waits for a server to appear. The error is the notification service's (or the bus's) text.
  virtual std::expected<void, std::string> show(const std::string& title, const std::string& body,
                                                NotificationExtra extra) = 0;

  // Adds a listener of actions (any thread). Listeners run on the main thread, in the order they
  // were added.
  virtual void add_action_listener(NotificationListener listener) = 0;
};

struct NotifierOptions {
  std::string app_name;       // the sender's name the server shows
  std::string desktop_entry;  // the id of the application's installed desktop entry, as the hint "desktop-entry"
  std::string app_icon;       // the name of the application's installed icon, as Notify's app_icon
  // The icon as a file, for where the named icon is not installed; asked at each show. A path it
  // gives goes to the server instead of the name, as a file:// URI in app_icon and in the hint
  // "image-path", so that the server can show the icon without looking it up by name.
  std::function<std::optional<std::filesystem::path>()> app_icon_file;
  // The text of the "default" action (a click on the notification), asked for at each show so
  // that it follows the current UI language.
  std::function<std::string()> default_action_label;
  std::chrono::milliseconds call_timeout = std::chrono::seconds(3);
  std::size_t remembered = 256;  // notifications whose extra is kept for a click; the oldest go first
};

// The notifier over GDBus. It connects to the session bus at the first show and keeps trying at
// later ones while that fails. Safe forms: the body is markup-escaped when the server says it
// reads markup (its capabilities, asked once per owner of the name); actions and closes are taken
// only from the connection that owns org.freedesktop.Notifications at that moment and only for
// ids this notifier got back from the server; a new owner forgets every id. Make it on the main
// thread; its signals are served by the main loop.
std::shared_ptr<Notifier> make_gdbus_notifier(NotifierOptions options);

// The body as a markup-reading server must receive it to show the text itself: '&', '<' and '>'
// written as entities.
std::string escape_notification_markup(std::string_view text);

}  // namespace pk::desktop
