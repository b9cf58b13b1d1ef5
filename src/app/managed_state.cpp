/*
 * Keeps the two process-wide handles in function-local statics, so each slot is constructed on
 * first use, independent of static initialisation order in other files, and its reads and writes
 * go through Guarded.
 */
#include "app/managed_state.h"

#include "core/guarded.h"

namespace pk::app {

namespace {
Guarded<std::shared_ptr<desktop::Application>>& app_slot() {
  static Guarded<std::shared_ptr<desktop::Application>> slot;
  return slot;
}
Guarded<state::SharedCore>& core_slot() {
  static Guarded<state::SharedCore> slot;
  return slot;
}
}  // namespace

void set_application_handle(std::shared_ptr<desktop::Application> app) { app_slot().set(std::move(app)); }
std::shared_ptr<desktop::Application> application_handle() { return app_slot().get(); }
void manage_core(state::SharedCore core) { core_slot().set(std::move(core)); }
state::SharedCore managed_core() { return core_slot().get(); }

}  // namespace pk::app
