// The tests' one wait for a condition that another thread or process makes true. Test code only.
// (Tests that need the toolkit's main loop to run meanwhile use desktop/gui_test_support.h.)
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pk::testing {

// Looks at the condition every few milliseconds; false when it still does not hold after the
// limit. The limits are generous: a loaded machine is slow, never wrong (a sanitizer build on two
// busy cores once took more than 10 s for three back-end commands in a row). A wait that must
// not be met names its own short limit.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pk::testing
