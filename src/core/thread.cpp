#include "core/thread.h"

#include <system_error>

#include "core/panic.h"
#include "platform/system_thread.h"

namespace pk {

std::thread spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      platform::use_signal_stack_on_this_thread();
      platform::set_current_thread_name(name);
      run_thread_body(name, body);
    });
  } catch (const std::system_error& e) {
    fatal_error("cannot start the " + name + " thread: " + e.what());
  }
}

}  // namespace pk
