#include "app/commands.h"

#include <thread>

#include "app/run_events.h"
#include "backend/backend.h"
#include "backend/stop.h"
#include "core/deep_link.h"
#include "core/log.h"
#include "core/panic.h"
#include "platform/files.h"

namespace pk::app {

namespace {

// The argument error of a call whose member has the wrong type.
std::string invalid_argument(const std::string& name, const std::string& command, const std::string& expected) {
  return "invalid args `" + name + "` for command `" + command + "`: expected " + expected;
}

}  // namespace

void restart_app(const state::SharedCore& core, const std::optional<std::string>& path) {
  const std::string route = path ? sanitize_route(*path) : "/";
  const auto& data_dir = core->backend->data_dir;
  platform::overwrite_file(data_dir / kOpenAfterRestartFile, route);
  append_log_line(data_dir, "restart: по просьбе страницы, затем " + route);
  spawn_thread("restart", [core] { restart_thread(core, [](backend::Backend& b) { backend::stop_backend(b); }); })
      .detach();
}

bool dispatch_command(const desktop::BridgeCall& call, const desktop::BridgeReply& reply,
                      const state::SharedCore& core) {
  if (call.command == "restart_app") {
    if (!core) {
      reply.reject("state not managed for field `core` on command `restart_app`");
      return true;
    }
    std::optional<std::string> path;
    if (const auto it = call.args.find("path"); it != call.args.end() && !it->is_null()) {
      if (!it->is_string()) {
        reply.reject(invalid_argument("path", "restart_app", "a string"));
        return true;
      }
      path = it->get<std::string>();
    }
    restart_app(core, path);
    reply.resolve(nullptr);
    return true;
  }
  // The rest of the command table is not built yet: those commands are answered as ones that no
  // handler serves.
  return false;
}

}  // namespace pk::app
