// Tests only: collects what a single-instance listener reports on its own thread, and waits for it
// on a condition (never a sleep).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/single_instance.h"

namespace pk::testing {

class InstanceInbox {
 public:
  platform::InstanceMessageHandler on_message() {
    return [this](platform::InstanceMessage m) { push(messages_, std::move(m)); };
  }
  platform::InstanceProblemHandler on_problem() {
    return [this](std::string p) { push(problems_, std::move(p)); };
  }
  // The next message or problem, waiting up to 10 s; nothing when none came.
  std::optional<platform::InstanceMessage> next_message() { return pop(messages_); }
  std::optional<std::string> next_problem() { return pop(problems_); }
  bool no_message_yet() {
    std::lock_guard<std::mutex> l(mu_);
    return messages_.empty();
  }

 private:
  template <class T>
  void push(std::deque<T>& q, T v) {
    std::lock_guard<std::mutex> l(mu_);
    q.push_back(std::move(v));
    cv_.notify_all();
  }
  template <class T>
  std::optional<T> pop(std::deque<T>& q) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return !q.empty(); })) return std::nullopt;
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::InstanceMessage> messages_;
  std::deque<std::string> problems_;
};

}  // namespace pk::testing
