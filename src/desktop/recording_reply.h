// A BridgeReply for tests: keeps the one answer a command sends and lets the test wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/page_bridge.h"

namespace pk::desktop {

struct RecordedAnswer {
  bool ok = false;
  std::string text;  // the JSON text of a success, the error text of a refusal
  int count = 0;     // how many answers were sent (a command sends one)
};

class RecordingReplyState final : public BridgeReply::State {
 public:
  void send(bool ok, std::string text) override {
    {
      std::lock_guard lock(mutex_);
      ++count_;
      if (!answer_) answer_ = RecordedAnswer{ok, std::move(text), 0};
    }
    cv_.notify_all();
  }
  // The answer once it came (with the number of answers sent so far); nothing after the time-out.
  std::optional<RecordedAnswer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); })) return std::nullopt;
    RecordedAnswer out = *answer_;
    out.count = count_;
    return out;
  }
  bool has_answer() {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<RecordedAnswer> answer_;
  int count_ = 0;
};

// A reply and the record it writes into.
struct RecordingReply {
  std::shared_ptr<RecordingReplyState> state = std::make_shared<RecordingReplyState>();
  BridgeReply reply{state};
};

}  // namespace pk::desktop
