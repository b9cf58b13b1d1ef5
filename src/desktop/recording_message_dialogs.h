// MessageDialogs for tests: writes down each dialog asked for, as title and text. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/message_dialog.h"

namespace pk::desktop {

class RecordingMessageDialogs final : public MessageDialogs {
 public:
  struct Shown {
    std::string title, text;
    bool operator==(const Shown&) const = default;
  };

  void show_message(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({title, text});
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

}  // namespace pk::desktop
