// A Tray for tests: it keeps the menu as data (the same bookkeeping as the toolkit's tray), writes
// down every call as one line of text ("text status Запускаю…", "enabled pause 0", "insert update 7",
// "remove update", "visible 0", "icon 36x36", "tooltip Pelikord") and lets the test click items and
// the icon. Thread-safe. make_recording_tray gives a TrayMaker that hands out one such tray.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/system_tray.h"

namespace pk::desktop {

class RecordingTray final : public Tray {
 public:
  explicit RecordingTray(TraySpec spec)
      : spec_(spec), model_(std::move(spec.entries), std::move(spec.detached)), icon_(std::move(spec.icon)) {}

  void set_text(std::string_view id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (MenuEntry* e = model_.find(id)) e->text = std::string(text);
    record("text " + std::string(id) + " " + std::string(text));
  }
  void set_enabled(std::string_view id, bool enabled) override {
    std::lock_guard lock(mutex_);
    if (MenuEntry* e = model_.find(id)) e->enabled = enabled;
    record("enabled " + std::string(id) + (enabled ? " 1" : " 0"));
  }
  void insert(std::string_view id, std::size_t position) override {
    std::lock_guard lock(mutex_);
    model_.insert(id, position);
    record("insert " + std::string(id) + " " + std::to_string(position));
  }
  void remove(std::string_view id) override {
    std::lock_guard lock(mutex_);
    model_.remove(id);
    record("remove " + std::string(id));
  }
  void set_visible(bool visible) override {
    std::lock_guard lock(mutex_);
    visible_ = visible;
    record(visible ? "visible 1" : "visible 0");
  }
  void set_icon(const RgbaImage& image) override {
    std::lock_guard lock(mutex_);
    icon_ = image;
    record("icon " + std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  void set_tooltip(std::string_view text) override {
    std::lock_guard lock(mutex_);
    record("tooltip " + std::string(text));
  }
  std::vector<MenuEntry> entries() const override {
    std::lock_guard lock(mutex_);
    return model_.entries();
  }
  bool shown() const override {
    std::lock_guard lock(mutex_);
    return visible_ && host_;
  }
  // As a desktop with (or without) a tray host would have it; a host is there at first.
  void set_host(bool present) {
    std::lock_guard lock(mutex_);
    host_ = present;
  }

  // What the tray was made with (entries and detached items as at the start).
  const TraySpec& spec() const { return spec_; }
  bool visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  RgbaImage icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  // As the user's click on the item or the icon would.
  void click(const std::string& id) const {
    if (spec_.on_activate) spec_.on_activate(id);
  }
  void icon_event(TrayIconEvent e) const {
    if (spec_.on_icon_event) spec_.on_icon_event(e);
  }

 private:
  void record(std::string line) { calls_.push_back(std::move(line)); }

  const TraySpec spec_;
  mutable std::mutex mutex_;
  TrayMenuModel model_;
  RgbaImage icon_;
  bool visible_ = true;
  bool host_ = true;
  std::vector<std::string> calls_;
};

// A maker that builds one RecordingTray and keeps it in *made (or fails with the error when set).
inline TrayMaker make_recording_tray(std::shared_ptr<RecordingTray>* made,
                                     std::optional<std::string> error = std::nullopt) {
  return [made, error](TraySpec spec) -> std::expected<std::shared_ptr<Tray>, std::string> {
    if (error) return std::unexpected(*error);
    auto tray = std::make_shared<RecordingTray>(std::move(spec));
    *made = tray;
    return tray;
  };
}

}  // namespace pk::desktop
