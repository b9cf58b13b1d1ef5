#include "app/page_commands.h"

#include <functional>
#include <string_view>

#include "app/file_commands.h"
#include "app/run_at_login.h"
#include "app/run_events.h"
#include "app/set_pref.h"
#include "backend/backend.h"
#include "backend/resources.h"
#include "backend/system_json.h"
#include "config/identity.h"
#include "core/data_layout.h"
#include "core/deep_link.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "desktop/application.h"
#include "platform/files.h"
#include "core/i18n.h"
#include "core/utf8.h"
#include "shell/notices.h"
#include "shell/update_effects.h"
#include "shell/tray.h"
#include "shell/update_flows.h"
#include "shell/update_offer.h"
#include "updates/update_state.h"

namespace pk::app {

namespace {

using desktop::BridgeCall;
using desktop::BridgeReply;

// How long the resources command waits for the first figures: a refresh's two samples, each of
// which may wait for the model server's answer, and the second between them.
constexpr std::chrono::seconds kFirstFiguresWait{10};

// One call as a command sees it.
struct Request {
  const BridgeCall& call;
  const BridgeReply& reply;
  const shell::SharedCore& core;
};

// Takes a call's arguments one by one. The first one that cannot be taken is answered with its
// argument error; the getter then gives nothing and the command must not run.
class Args {
 public:
  explicit Args(const Request& r) : call_(r.call), reply_(r.reply), core_(r.core) {}

  shell::SharedCore core() {
    if (!core_) reply_.reject("state not managed for field `core` on command `" + call_.command + "`");
    return core_;
  }

  // A member that must be a string.
  std::optional<std::string> text(const std::string& name) {
    const auto it = call_.args.find(name);
    if (it == call_.args.end()) return missing(name);
    if (!it->is_string()) return wrong_type(name, "a string");
    return it->get<std::string>();
  }

  // A member that may be absent or null, else a string.
  std::optional<std::optional<std::string>> optional_text(const std::string& name) {
    const auto it = call_.args.find(name);
    if (it == call_.args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) {
      wrong_type(name, "a string");
      return std::nullopt;
    }
    return std::optional<std::string>(it->get<std::string>());
  }

  // A member of any JSON type, null included.
  std::optional<nlohmann::json> value(const std::string& name) {
    const auto it = call_.args.find(name);
    if (it == call_.args.end()) {
      missing(name);
      return std::nullopt;
    }
    return *it;
  }

 private:
  std::nullopt_t missing(const std::string& name) {
    reply_.reject(prefix(name) + "missing required key `" + name + "`");
    return std::nullopt;
  }
  std::nullopt_t wrong_type(const std::string& name, const std::string& expected) {
    reply_.reject(prefix(name) + "expected " + expected);
    return std::nullopt;
  }
  std::string prefix(const std::string& name) const {
    return "invalid args `" + name + "` for command `" + call_.command + "`: ";
  }

  const BridgeCall& call_;
  const BridgeReply& reply_;
  const shell::SharedCore& core_;
};

void answer(const BridgeReply& reply, const std::expected<void, std::string>& result) {
  if (result) reply.resolve(nullptr);
  else reply.reject(result.error());
}

void answer(const BridgeReply& reply, const std::expected<desktop::DialogChoice, std::string>& result) {
  if (!result) reply.reject(result.error());
  else if (*result) reply.resolve(**result);
  else reply.resolve(nullptr);
}

// JSON text of one string value.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// update_status_to_json of the update record; the status before any check while Core has none.
std::string update_json(const shell::Core& core) {
  return updates::update_status_to_json(core.update_state ? updates::update_status(*core.update_state)
                                                          : updates::UpdateStatus{});
}

void run_app_info(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  const shell::SharedCore core = args.core();
  if (!core) return;
  reply.resolve_json_text(app_info(*core));
}

void run_set_pref(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  const shell::SharedCore core = args.core();
  if (!core) return;
  const auto key = args.text("key");
  if (!key) return;
  const auto value = args.value("value");
  if (!value) return;
  const auto result = set_pref(core, *key, *value);
  if (result) reply.resolve_json_text(*result);
  else reply.reject(result.error());
}

void run_resources(const Request& r) {
  Args args(r);
  const shell::SharedCore core = args.core();
  if (!core) return;
  // Nothing answers the start values: before the first refresh has measured (asked for at the
  // start; asked for here too, should none have run), the answer waits for it.
  if (core->monitor && !core->monitor->measured.load()) {
    shell::refresh_tray_resources(core);
    (void)backend::wait_for_first_figures(*core->monitor, kFirstFiguresWait);
  }
  // The answer carries the figures as they stand: copied before the refresh is asked for, whose
  // thread could otherwise have taken its next sample by the time they were read. The refresh
  // shows up in a later call.
  const backend::ResourceSample figures =
      core->monitor ? backend::resource_snapshot(*core->monitor) : backend::ResourceSample{};
  shell::refresh_tray_resources(core);
  r.reply.resolve_json_text(backend::resources_reply_json(figures));
}

void run_show_notification_test(const Request& r) {
  Args args(r);
  const shell::SharedCore core = args.core();
  if (!core) return;
  if (auto stored = update_prefs(core->prefs_store, [](PrefsFile& file) { file.notify_consent = true; }); !stored) {
    r.reply.reject(stored.error());
    return;
  }
  shell::start_test_notice(core);
  r.reply.resolve(nullptr);
}

void run_update_progress(const Request& r) {
  Args args(r);
  const shell::SharedCore core = args.core();
  if (!core) return;
  r.reply.resolve_json_text(update_json(*core));
}

// A core without an update record (a test's) has nothing to check or install.
bool has_update_state(const Request& r, const shell::SharedCore& core) {
  if (core->update_state) return true;
  r.reply.reject("no update state for command `" + r.call.command + "`");
  return false;
}

void run_check_update(const Request& r) {
  Args args(r);
  const shell::SharedCore core = args.core();
  if (!core || !has_update_state(r, core)) return;
  const auto status = shell::run_update_check(core);
  if (!status) core->log->write("update: " + status.error());
  if (auto refusal = shell::check_refusal(*core->update_state, status)) {
    r.reply.reject(*refusal);
    return;
  }
  r.reply.resolve_json_text(updates::update_status_to_json(*status));
}

void run_install_update(const Request& r) {
  Args args(r);
  const shell::SharedCore core = args.core();
  if (!core || !has_update_state(r, core)) return;
  answer(r.reply, shell::install_update(core));
}

// A version is a few numbers; a longer text from a page is refused before it is stored.
constexpr std::size_t kMaxSkippedVersionBytes = 64;

// The version is stored, reported and set trimmed; an empty one clears the skip. Storing failures
// are dropped: the change stays in memory.
void run_skip_version(const Request& r) {
  Args args(r);
  const shell::SharedCore core = args.core();
  if (!core || !has_update_state(r, core)) return;
  const auto sent = args.text("version");
  if (!sent) return;
  if (sent->size() > kMaxSkippedVersionBytes) {
    r.reply.reject("version: не длиннее " + std::to_string(kMaxSkippedVersionBytes) + " байт");
    return;
  }
  const std::string version(trim_white_space(*sent));
  const std::optional<std::string> skipped = version.empty() ? std::nullopt : std::optional(version);
  updates::UpdateState& state = *core->update_state;

  (void)update_prefs(core->prefs_store, [&](PrefsFile& file) { file.skipped_version = skipped; });
  state.predownloaded.with([&](std::optional<updates::PredownloadedUpdate>& ahead) {
    if (ahead && skipped && ahead->version == *skipped) ahead.reset();
  });
  if (skipped) shell::report_update_event(*core, {{"action", "skipped"}, {"to_version", *skipped}});
  state.check_state.with([&](updates::CheckState& check) { check.skipped = skipped; });
  core->log->write("update: пропустить " + *sent);
  shell::offer_update(core);
  r.reply.resolve_json_text(update_json(*core));
}

void run_open_data_dir(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  const shell::SharedCore core = args.core();
  if (!core) return;
  answer(reply, open_data_dir(*core));
}

void run_open_external(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  const auto url = args.text("url");
  if (!url) return;
  answer(reply, open_external(*url));
}

void run_open_ics(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  const auto name = args.text("name");
  if (!name) return;
  const auto content = args.text("content");
  if (!content) return;
  answer(reply, open_ics(*name, *content));
}

void run_open_folder(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  const auto path = args.text("path");
  if (!path) return;
  answer(reply, open_folder(*path));
}

void run_pick_file(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  if (!args.core()) return;
  const auto kind = args.text("kind");
  if (!kind) return;
  answer(reply, pick_file(*kind));
}

void run_pick_folder(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  if (!args.core()) return;
  answer(reply, pick_folder());
}

void run_restart_app(const Request& r) {
  Args args(r);
  const BridgeReply& reply = r.reply;
  const shell::SharedCore core = args.core();
  if (!core) return;
  const auto path = args.optional_text("path");
  if (!path) return;
  restart_app(core, *path);
  reply.resolve(nullptr);
}

// Where a command runs: inline on the calling (main) thread, as a task of the task pool, or as a
// task of the pool for blocking work (a dialog holds its worker until the user answers, a launcher
// until it has ended or its wait is over: neither may hold one that the update commands and the
// menu's check need).
enum class Runs { kInline, kTask, kBlocking };

struct Command {
  std::string_view name;
  Runs runs;
  void (*run)(const Request&);
};

constexpr Command kCommands[] = {
    {"app_info", Runs::kInline, run_app_info},
    {"set_pref", Runs::kInline, run_set_pref},
    {"check_update", Runs::kTask, run_check_update},
    {"install_update", Runs::kTask, run_install_update},
    {"update_progress", Runs::kInline, run_update_progress},
    {"skip_version", Runs::kInline, run_skip_version},
    {"resources", Runs::kTask, run_resources},
    {"open_data_dir", Runs::kBlocking, run_open_data_dir},
    {"open_external", Runs::kBlocking, run_open_external},
    {"show_notification_test", Runs::kInline, run_show_notification_test},
    {"open_ics", Runs::kBlocking, run_open_ics},
    {"pick_folder", Runs::kBlocking, run_pick_folder},
    {"pick_file", Runs::kBlocking, run_pick_file},
    {"open_folder", Runs::kBlocking, run_open_folder},
    {"restart_app", Runs::kInline, run_restart_app},
};

}  // namespace

std::string app_info(const shell::Core& core) {
  std::string out = "{\"version\":" + json_string(config::kVersion);
  out += ",\"build\":" + json_string(config::kBuildText);
  out += ",\"dataDir\":" + json_string(core.layout.root().string());
  out += ",\"prefs\":" + prefs_to_json(prefs_for_ui(core));
  out += ",\"update\":" + update_json(core);
  out += std::string(",\"notifyConsent\":") + (prefs_file_snapshot(core.prefs_store).notify_consent ? "true" : "false");
  return out + "}";
}

void restart_app(const shell::SharedCore& core, const std::optional<std::string>& path) {
  // One exit per process: a restart or quit that started first has the last word.
  if (!core->run.begin_restart()) {
    core->log->write("restart: выход уже начат, просьба ничего не меняет");
    return;
  }
  const std::string route = path ? sanitize_route(*path) : "/";
  // Without the file the restart opens the first page instead; the restart itself goes on.
  if (auto kept = platform::overwrite_file(core->layout.open_after_restart(), route); !kept)
    core->log->write(std::string(kOpenAfterRestartFile) + ": " + kept.error());
  core->log->write("restart: по просьбе страницы, затем " + route);
  spawn_thread("restart", [core] { restart_thread(core); }).detach();
}

bool dispatch_command(const BridgeCall& call, const BridgeReply& reply, const shell::SharedCore& core) {
  for (const Command& command : kCommands) {
    if (command.name != call.command) continue;
    if (command.runs == Runs::kInline) {
      command.run(Request{call, reply, core});
      return true;
    }
    // The task pool is the application's, reached through Core: without it the task could not
    // take its Core either, and that is its argument error.
    if (!core || !core->app) {
      Args(Request{call, reply, core}).core();
      if (!reply.answered()) reply.reject("no task pool for command `" + call.command + "`");
      return true;
    }
    TaskPool& pool = command.runs == Runs::kBlocking ? core->app->blocking_tasks() : core->app->tasks();
    pool.spawn([run = command.run, call, reply, core] {
      run(Request{call, reply, core});
    });
    return true;
  }
  return false;
}

}  // namespace pk::app
