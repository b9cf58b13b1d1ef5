/*
 * Runs a callable to completion on a thread with a chosen stack size while the caller blocks, and
 * names the calling thread.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace pk::platform {

namespace {

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

// False means body never ran.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  pthread_t thread;
  // Passing body's address without a copy works because the join below outlasts trampoline's use
  // of it.
  const int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

void set_current_thread_name(const std::string& name) {
  // Linux refuses names over 15 bytes, so longer ones are cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace pk::platform
