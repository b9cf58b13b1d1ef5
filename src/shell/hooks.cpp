/*
 * Keeps one set of hooks for the process behind a mutex; readers get a copy, so they call hooks
 * without the lock.
 */
#include "shell/hooks.h"

#include <mutex>

namespace pk::shell {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

ShellHooks& hooks_slot() {
  static ShellHooks hooks;
  return hooks;
}

}  // namespace

void set_shell_hooks(ShellHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

ShellHooks shell_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

}  // namespace pk::shell
