/*
 * Starts a named thread whose closure owns the name and body, so both outlast the call.
 */
#include "core/thread.h"

#include "core/panic.h"
#include "platform/system_thread.h"

namespace pk {

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return platform::start_thread(name, [name, body = std::move(body)] { run_thread_body(name, body); });
}

}  // namespace pk
