// A Notifier for tests: it writes down each notification it is asked to show, fails the shows the
// test chooses, and hands the listeners the actions the test plays. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/notifications.h"

namespace pk::desktop {

class RecordingNotifier final : public Notifier {
 public:
  struct Shown {
    std::string title, body;
    NotificationExtra extra;
    bool operator==(const Shown&) const = default;
  };

  // Every show fails with this text while it is set.
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  // The show with this index (0 for the first show asked for) fails with the text.
  void fail_show(std::size_t index, std::string error) {
    std::lock_guard lock(mutex_);
    failing_.insert(index);
    failing_error_ = std::move(error);
  }

  // While held, every show waits until released, as with a notification server that is slow to
  // answer; waiting() tells how many wait now.
  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      held_ = on;
    }
    released_.notify_all();
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  std::expected<void, std::string> show(const std::string& title, const std::string& body,
                                        NotificationExtra extra) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    released_.wait(lock, [this] { return !held_; });
    --waiting_;
    const std::size_t index = asked_++;
    if (error_) return std::unexpected(*error_);
    if (failing_.contains(index)) return std::unexpected(failing_error_);
    shown_.push_back(Shown{title, body, std::move(extra)});
    show_threads_.push_back(std::this_thread::get_id());
    return {};
  }

  // The thread of each notice shown, in order.
  std::vector<std::thread::id> show_threads() {
    std::lock_guard lock(mutex_);
    return show_threads_;
  }

  void add_action_listener(NotificationListener listener) override {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }

  // Plays an action to every listener, as a server's signal would reach them.
  void act(const std::string& action, const std::optional<NotificationExtra>& extra) {
    std::vector<NotificationListener> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = listeners_;
    }
    for (const auto& l : listeners) l(action, extra);
  }

  // The notifications shown so far; take_shown also forgets them.
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<Shown> take_shown() {
    std::lock_guard lock(mutex_);
    return std::exchange(shown_, {});
  }
  std::size_t listener_count() {
    std::lock_guard lock(mutex_);
    return listeners_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::optional<std::string> error_;
  std::set<std::size_t> failing_;
  std::string failing_error_;
  std::size_t asked_ = 0;
  std::vector<Shown> shown_;
  std::vector<std::thread::id> show_threads_;
  std::vector<NotificationListener> listeners_;
};

}  // namespace pk::desktop
