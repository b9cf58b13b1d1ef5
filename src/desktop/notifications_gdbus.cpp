// The notifier over org.freedesktop.Notifications. Calls are made synchronously on the caller's
// thread with a time-out; the signals (ActionInvoked, NotificationClosed, and the bus's
// NameOwnerChanged for the server's name) are served by the main loop. The state they share sits
// behind one mutex that is never held during a D-Bus call or while a listener runs.
#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/notifications.h"

namespace pk::desktop {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// D-Bus strings must be UTF-8; anything else would make the message invalid.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// One call to the notification server; the reply's body and the unique name that sent it.
struct Reply {
  GVariant* body = nullptr;  // owned
  std::string sender;
};

std::expected<Reply, std::string> call_server(GDBusConnection* bus, const char* method, GVariant* args,
                                              std::chrono::milliseconds timeout) {
  GDBusMessage* call = g_dbus_message_new_method_call(kName, kPath, kName, method);
  if (args != nullptr) g_dbus_message_set_body(call, args);
  GError* error = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, nullptr, &error);
  g_object_unref(call);
  if (reply == nullptr) return std::unexpected(take_error(error));
  if (g_dbus_message_to_gerror(reply, &error)) {
    g_object_unref(reply);
    return std::unexpected(take_error(error));
  }
  Reply out;
  const char* sender = g_dbus_message_get_sender(reply);
  out.sender = sender != nullptr ? sender : "";
  if (GVariant* body = g_dbus_message_get_body(reply)) out.body = g_variant_ref(body);
  g_object_unref(reply);
  return out;
}

class GdbusNotifier final : public Notifier, public std::enable_shared_from_this<GdbusNotifier> {
 public:
  explicit GdbusNotifier(NotifierOptions options) : options_(std::move(options)) {}

  ~GdbusNotifier() override {
    if (bus_ == nullptr) return;
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    g_object_unref(bus_);
  }

  std::expected<void, std::string> show(const std::string& title, const std::string& body,
                                        NotificationExtra extra) override {
    auto bus = connection();
    if (!bus) return std::unexpected(bus.error());

    const bool markup = reads_markup(*bus);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    const std::string label = options_.default_action_label ? options_.default_action_label() : std::string();
    g_variant_builder_add(&actions, "s", valid_utf8(label).c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(valid_utf8(options_.desktop_entry).c_str()));
    std::string icon = options_.app_icon;
    if (const auto file = options_.app_icon_file ? options_.app_icon_file() : std::nullopt) {
      if (gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr)) {
        icon = uri;
        g_free(uri);
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon.c_str()));
      }
    }
    const std::string text = valid_utf8(markup ? escape_notification_markup(body) : body);
    GVariant* args = g_variant_new("(susssasa{sv}i)", valid_utf8(options_.app_name).c_str(), 0u,
                                   valid_utf8(icon).c_str(),
                                   valid_utf8(title).c_str(), text.c_str(), &actions, &hints, -1);

    auto reply = call_server(*bus, "Notify", args, options_.call_timeout);
    if (!reply) return std::unexpected(reply.error());
    guint32 id = 0;
    const bool typed = reply->body != nullptr && g_variant_is_of_type(reply->body, G_VARIANT_TYPE("(u)"));
    if (typed) g_variant_get(reply->body, "(u)", &id);
    if (reply->body != nullptr) g_variant_unref(reply->body);
    if (!typed) return std::unexpected("the notification server answered Notify without an id");
    remember(reply->sender, id, std::move(extra));
    return {};
  }

  void add_action_listener(NotificationListener listener) override {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }

 private:
  struct Shown {
    std::string server;  // the unique name that answered Notify
    std::uint32_t id = 0;
    NotificationExtra extra;
  };

  // The session bus, connected (with the signals subscribed and the server's owner looked up) at
  // the first call that succeeds.
  std::expected<GDBusConnection*, std::string> connection() {
    std::lock_guard connecting(connect_mutex_);
    if (bus_ != nullptr) return bus_;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return std::unexpected(take_error(error));
    const auto self = new std::weak_ptr<GdbusNotifier>(weak_from_this());
    auto drop = [](gpointer p) { delete static_cast<std::weak_ptr<GdbusNotifier>*>(p); };
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      generation = owner_generation_;
    }
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kName,
        G_DBUS_SIGNAL_FLAGS_NONE, &GdbusNotifier::on_signal, self, drop));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus, nullptr, kName, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &GdbusNotifier::on_signal,
        new std::weak_ptr<GdbusNotifier>(weak_from_this()), drop));
    // The owner now, unless a change of owner was already seen while asking (that one is newer).
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kName),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<gint>(options_.call_timeout.count()), nullptr, nullptr);
    if (owner != nullptr) {
      const gchar* name = nullptr;
      g_variant_get(owner, "(&s)", &name);
      std::lock_guard lock(mutex_);
      if (owner_generation_ == generation) owner_ = name;
      g_variant_unref(owner);
    }
    std::lock_guard lock(mutex_);
    bus_ = bus;
    return bus_;
  }

  // Whether the server reads markup in bodies: its capabilities, asked once per owner. When they
  // cannot be read the body is escaped, which at worst shows an entity as typed.
  bool reads_markup(GDBusConnection* bus) {
    {
      std::lock_guard lock(mutex_);
      if (!owner_.empty() && caps_owner_ == owner_) return markup_;
    }
    auto reply = call_server(bus, "GetCapabilities", nullptr, options_.call_timeout);
    if (!reply) return true;
    bool markup = false;
    if (reply->body != nullptr && g_variant_is_of_type(reply->body, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply->body, "(as)", &iter);
      const gchar* cap = nullptr;
      while (g_variant_iter_loop(iter, "&s", &cap))
        if (std::string_view(cap) == "body-markup") markup = true;
      g_variant_iter_free(iter);
    }
    if (reply->body != nullptr) g_variant_unref(reply->body);
    std::lock_guard lock(mutex_);
    caps_owner_ = reply->sender;
    markup_ = markup;
    return markup;
  }

  void remember(std::string server, std::uint32_t id, NotificationExtra extra) {
    std::lock_guard lock(mutex_);
    std::erase_if(shown_, [&](const Shown& s) { return s.server == server && s.id == id; });
    shown_.push_back(Shown{std::move(server), id, std::move(extra)});
    while (shown_.size() > options_.remembered) shown_.pop_front();
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<GdbusNotifier>*>(data)->lock())
      self->signal(sender != nullptr ? sender : "", member, params);
  }

  void signal(const std::string& sender, std::string_view member, GVariant* params) {
    if (member == "NameOwnerChanged") {
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
      const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
      if (sender != "org.freedesktop.DBus" || std::string_view(name) != kName) return;
      std::lock_guard lock(mutex_);
      ++owner_generation_;
      if (owner_ == new_owner) return;
      owner_ = new_owner;
      // Ids belong to the server that gave them: a new owner starts afresh (a show that was
      // answered by the new owner before this change was seen keeps its id).
      std::erase_if(shown_, [&](const Shown& s) { return s.server != owner_; });
      return;
    }
    std::uint32_t id = 0;
    std::string action;
    if (member == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const gchar* key = nullptr;
      g_variant_get(params, "(u&s)", &id, &key);
      action = std::string_view(key) == "default" ? "tap" : key;
    } else if (member == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      std::uint32_t reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
    } else {
      return;
    }
    std::optional<NotificationExtra> extra;
    std::vector<NotificationListener> listeners;
    {
      std::lock_guard lock(mutex_);
      // Any peer on the bus can send these, and servers often send them to every client: only the
      // server that owns the name now speaks for the ids it gave this process.
      if (owner_.empty() || sender != owner_) return;
      const auto it = std::find_if(shown_.begin(), shown_.end(),
                                   [&](const Shown& s) { return s.server == sender && s.id == id; });
      if (it == shown_.end()) return;
      if (action.empty()) {
        shown_.erase(it);
        return;
      }
      extra = it->extra;
      listeners = listeners_;
    }
    for (const auto& listener : listeners) listener(action, extra);
  }

  const NotifierOptions options_;
  std::mutex connect_mutex_;  // one connection attempt at a time; taken before mutex_
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;

  std::mutex mutex_;
  std::string owner_;                    // the unique name that owns kName; empty: none known
  std::uint64_t owner_generation_ = 0;  // changes of owner seen
  std::string caps_owner_;               // whose capabilities markup_ holds
  bool markup_ = true;
  std::deque<Shown> shown_;  // oldest first
  std::vector<NotificationListener> listeners_;
};

}  // namespace

std::shared_ptr<Notifier> make_gdbus_notifier(NotifierOptions options) {
  return std::make_shared<GdbusNotifier>(std::move(options));
}

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace pk::desktop
