#include "backend/supervise.h"

#include <algorithm>
#include <functional>

#include "backend/children.h"
#include "backend/commands.h"
#include "core/data_dir.h"
#include "core/data_layout.h"
#include "core/log.h"
#include "core/strict_json.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/port_probe.h"

namespace pk::backend {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

enum class Pause { kPassed, kRestartTaken, kStopping };

// Waits the given time, ending at once when the back end is being stopped or, for `serve`, when a
// restart request is taken.
Pause pause(Backend& b, milliseconds wait, bool take_restart) {
  Pause ended = Pause::kPassed;
  b.wake.wait_for(wait, [&] {
    if (b.shutting_down) ended = Pause::kStopping;
    else if (take_restart && b.restart_serve.exchange(false)) ended = Pause::kRestartTaken;
    return ended != Pause::kPassed;
  });
  return ended;
}

milliseconds since(const Backend& b, platform::WaitTime start) {
  return std::chrono::duration_cast<milliseconds>(b.wake.clock().now() - start);
}

std::string status_text(const std::expected<platform::ExitStatus, std::string>& status) {
  if (!status) return "Err(" + status.error() + ")";
  return "Ok(" + format_exit_code(status->code) + ")";
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void log(const Backend& b, const std::string& line) { b.log->write(line); }

// What a supervisor's start gave: the child that now runs, or nothing after a failed start;
// stopping when the back end is being stopped (the supervisor then ends).
struct Started {
  bool stopping = false;
  std::optional<platform::ChildProcess> child;
};

// Starts the component's child from the command that `build` prepares. The slot stays locked from
// the stop check to the registration: stop_backend either finds the new pid or this start sees
// the stop and starts nothing. Records the child (slot, Backend.children with `exe`,
// children.pid) and logs "<name> start pid=<pid><start_note>", or logs "<name> spawn error: <err>".
Started start_supervised(Backend& b, BackendComponent& component,
                         const std::function<std::expected<platform::ChildCommand, std::string>()>& build,
                         const fs::path& exe, const std::string& start_note) {
  const std::string& name = component.name;
  std::lock_guard slot(component.slot_mutex);
  if (b.shutting_down) return {.stopping = true};
  auto command = build();
  std::expected<platform::SpawnedChild, ChildStartError> spawned =
      command ? spawn_backend_child(b, std::move(*command)) : std::unexpected(ChildStartError{.text = command.error()});
  if (!spawned && spawned.error().stopping) return {.stopping = true};
  if (!spawned) {
    log(b, name + " spawn error: " + spawned.error().text);
    return {};
  }
  Started started{.child = std::move(spawned->process)};
  const std::uint32_t pid = started.child->pid();
  component.slot = pid;
  component.exit_unlogged.store(true);
  register_child_pid(b, name, ChildRecord{pid, exe});
  log(b, name + " start pid=" + std::to_string(pid) + start_note);
  return started;
}

// Waits for the component's child to end, then empties its slot and ends whatever the child left
// in its group (under the slot's lock; the child is not reaped before it goes out of scope here,
// so its pid cannot have gone to another process), removes it from children.pid and logs "<name>
// exit <status>". A stop waiting for the child's end, and one waiting for its exit line, are
// woken. The status.
std::expected<platform::ExitStatus, std::string> reap_supervised(Backend& b, BackendComponent& component,
                                                                 platform::ChildProcess child) {
  const auto status = child.wait();
  b.wake.notify();
  {
    std::lock_guard slot(component.slot_mutex);
    if (const auto taken = std::exchange(component.slot, std::nullopt)) platform::kill_process_tree(*taken);
  }
  register_child_pid(b, component.name, std::nullopt);
  log(b, component.name + " exit " + status_text(status));
  component.exit_unlogged.store(false);
  b.wake.notify();
  return status;
}

}  // namespace

milliseconds backoff_wait(milliseconds delay, milliseconds cycle, const BackendTimings& timings) {
  return cycle > timings.long_run ? timings.backoff_first : delay;
}

milliseconds next_backoff_delay(milliseconds wait, const BackendTimings& timings) {
  return std::min(wait * 2, timings.backoff_max);
}

void restart_serve(Backend& backend) {
  backend.restart_serve.store(true);
  backend.wake.notify();
}

void restart_component_child(Backend& backend, std::string_view name) {
  const auto component = backend.component(name);
  if (!component) return;
  std::lock_guard slot(component->slot_mutex);
  if (!component->slot) return;
  component->restart_asked.store(true);
  platform::kill_process_tree(*component->slot);
}

void supervise_component(std::shared_ptr<BackendComponent> component, std::shared_ptr<Backend> backend) {
  Backend& b = *backend;
  const BackendTimings& t = b.timings;
  const std::string& name = component->name;
  milliseconds delay = t.backoff_first;
  for (;;) {
    const auto cycle_start = b.wake.clock().now();
    // Another program may have bound the port while serve was down: serve then starts on a new one,
    // and the worker, which was given the old one, starts again with it.
    if (name == "serve" && move_port_if_taken(b)) restart_component_child(b, "worker");
    Started started = start_supervised(
        b, *component, [&] { return build_backend_command(b, {name}, name); }, b.php_exe, "");
    if (started.stopping) return;
    if (started.child) {
      const auto status = reap_supervised(b, *component, std::move(*started.child));
      const bool asked = component->restart_asked.exchange(false);
      if (name == "serve" && !b.shutting_down && b.on_serve_ended) b.on_serve_ended();
      if ((!status || status->code != 0) && !b.shutting_down && !asked)
        send_backend_event(backend, "app_crash", {{"error_code", "E_PROC_" + upper(name) + "_EXIT"}});
      if (asked && !b.shutting_down) continue;
    }
    if (b.shutting_down) return;
    milliseconds wait = backoff_wait(delay, since(b, cycle_start), t);
    switch (pause(b, wait, name == "serve")) {
      case Pause::kStopping:
        return;
      case Pause::kRestartTaken:
        wait = t.backoff_first;
        break;
      case Pause::kPassed:
        break;
    }
    delay = next_backoff_delay(wait, t);
  }
}

std::optional<fs::path> ollama_executable(const DataLayout& layout) {
  const fs::path folder = layout.ollama_folder();
  const auto text = platform::read_data_file(layout.ollama_manifest(), kMaxOllamaManifestBytes);
  if (!text) return std::nullopt;
  std::optional<nlohmann::json> exe;
  json::Schema schema;
  schema.member("exe", exe);
  if (!json::read_object(*text, schema) || !exe || !exe->is_string()) return std::nullopt;
  const fs::path named = exe->get<std::string>();
  if (!named.is_absolute()) return std::nullopt;
  // Compared after links and ".." are resolved on both sides: a lexical test lets
  // "ollama/../../x" or a link inside the folder lead elsewhere.
  std::error_code ec;
  const fs::path real = fs::canonical(named, ec);
  if (ec) return std::nullopt;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const auto rest = path_below(real, real_folder);
  if (!rest || rest->empty() || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::expected<platform::ChildCommand, std::string> ollama_command(const Backend& backend, const fs::path& exe) {
  platform::ChildCommand c;
  c.program = exe;
  c.args = {"serve"};
  c.cwd = exe.parent_path();
  c.env = platform::environment_snapshot();
  c.env["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(kOllamaPort);
  c.env["OLLAMA_MAX_LOADED_MODELS"] = "1";
  c.env["OLLAMA_NUM_PARALLEL"] = "1";
  c.env["OLLAMA_FLASH_ATTENTION"] = "1";
  c.env["OLLAMA_KV_CACHE_TYPE"] = "q8_0";
  proxy_env_for_children(backend, c);
  c.env["OLLAMA_MODELS"] = backend.layout.ollama_models().string();
  if (auto attached = attach_log_file(c, backend_log_path(backend, "ollama")); !attached)
    return std::unexpected(attached.error());
  return c;
}

void supervise_ollama(std::shared_ptr<BackendComponent> component, std::shared_ptr<Backend> backend) {
  Backend& b = *backend;
  const BackendTimings& t = b.timings;
  milliseconds delay = t.backoff_first;
  for (;;) {
    if (b.shutting_down) return;
    // A model server that already answers (left from an earlier run or someone else's) is used.
    if (platform::loopback_port_answers(kOllamaPort, t.ollama_probe_timeout)) {
      if (pause(b, t.ollama_running_recheck, false) == Pause::kStopping) return;
      continue;
    }
    const auto exe = ollama_executable(b.layout);
    if (!exe) {
      if (pause(b, t.ollama_missing_recheck, false) == Pause::kStopping) return;
      continue;
    }
    const auto cycle_start = b.wake.clock().now();
    Started started =
        start_supervised(b, *component, [&] { return ollama_command(b, *exe); }, *exe, " " + exe->string());
    if (started.stopping) return;
    if (started.child) (void)reap_supervised(b, *component, std::move(*started.child));
    const milliseconds wait = backoff_wait(delay, since(b, cycle_start), t);
    if (pause(b, wait, false) == Pause::kStopping) return;
    delay = next_backoff_delay(wait, t);
  }
}

bool serve_answers_on(std::uint16_t port, const BackendTimings& timings) {
  // A listener of another program answers too, but it is not the back end.
  return platform::loopback_port_answers(port, timings.port_connect_timeout) &&
         !platform::loopback_port_held_outside_job(port);
}

namespace {

// Tries `answers` until it holds, with the retry pause between tries, for at most `limit`; false
// at once when the back end is being stopped.
bool wait_for_answer(Backend& b, milliseconds limit, const std::function<bool()>& answers) {
  platform::WaitClock& clock = b.wake.clock();
  const auto deadline = clock.now() + limit;
  while (clock.now() < deadline && !b.shutting_down) {
    if (answers()) return true;
    const auto pause_end = std::min(deadline, clock.now() + b.timings.port_retry);
    if (b.wake.wait_until(pause_end, [&] { return b.shutting_down.load(); })) return false;
  }
  return false;
}

}  // namespace

bool wait_for_port(Backend& b, std::uint16_t port, milliseconds limit) {
  return wait_for_answer(b, limit, [&] { return serve_answers_on(port, b.timings); });
}

bool wait_for_current_port(Backend& b, milliseconds limit) {
  return wait_for_answer(b, limit, [&] { return serve_answers_on(b.address->port(), b.timings); });
}

}  // namespace pk::backend
