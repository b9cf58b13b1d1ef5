// A MainWindow for tests: it does nothing but write down each call, in order, as one line of text
// ("navigate http://…", "origins in-app http://… closed http://…", "run_script …", "show",
// "present", "hide", "theme dark", "background F5F6F8FF", "view_background F5F6F8FF",
// "backdrop dark", "icon 16x16", "icon default"). Thread-safe, so the calls of a background
// thread can be checked too.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/main_window.h"

namespace pk::desktop {

class RecordingMainWindow final : public MainWindow {
 public:
  // What the queries answer and whether the setters succeed; set by the test.
  std::optional<WindowTheme> reported_theme = WindowTheme::dark;
  bool background_works = true;
  std::optional<std::string> backdrop_error;  // nothing: the backdrop is applied
  std::optional<bool> focused = false;        // what has_focus answers (nothing: cannot tell)
  std::optional<bool> minimised = false;      // what is_minimised answers (nothing: cannot tell)

  void navigate(const std::string& url) override { record("navigate " + url); }
  void emit_page_event(const std::string& event, const nlohmann::json& payload) override {
    record("event " + event + " " + payload.dump());
  }
  void set_page_origins(const PageOrigins& origins) override {
    std::string line = "origins in-app";
    for (const auto& o : origins.in_app) line += " " + o;
    line += " closed";
    for (const auto& o : origins.closed) line += " " + o;
    record(line);
  }
  void run_script(const std::string& script) override { record("run_script " + script); }
  void show() override {
    record("show");
    set_visible(true);
  }
  void present() override {
    record("present");
    set_visible(true);
  }
  void hide() override {
    record("hide");
    set_visible(false);
  }
  bool is_visible() override {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  std::optional<bool> has_focus() override {
    std::lock_guard lock(mutex_);
    return focused;
  }
  std::optional<bool> is_minimised() override {
    std::lock_guard lock(mutex_);
    return minimised;
  }
  // Changes what has_focus and is_minimised answer while other threads may ask.
  void set_focus(std::optional<bool> f) {
    std::lock_guard lock(mutex_);
    focused = f;
  }
  void set_minimised(std::optional<bool> m) {
    std::lock_guard lock(mutex_);
    minimised = m;
  }
  void set_theme(WindowTheme theme) override {
    record(std::string("theme ") + (theme == WindowTheme::light ? "light" : theme == WindowTheme::dark ? "dark" : "system"));
  }
  std::optional<WindowTheme> current_theme() override { return reported_theme; }
  bool set_background(Rgba c) override {
    record("background " + hex(c));
    return background_works;
  }
  bool set_view_background(Rgba c) override {
    record("view_background " + hex(c));
    return true;
  }
  void set_icon(const std::optional<RgbaImage>& icon) override {
    record(icon ? "icon " + std::to_string(icon->width) + "x" + std::to_string(icon->height) : "icon default");
  }
  std::optional<std::string> apply_backdrop(bool dark) override {
    record(std::string("backdrop ") + (dark ? "dark" : "light"));
    return backdrop_error;
  }

  // The calls so far; take_calls also forgets them.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

  static std::string hex(Rgba c) {
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", c.r, c.g, c.b, c.a);
    return text;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  void set_visible(bool v) {
    std::lock_guard lock(mutex_);
    visible_ = v;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool visible_ = false;
};

}  // namespace pk::desktop
