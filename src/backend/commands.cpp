#include "backend/commands.h"

#include <system_error>
#include <thread>

#include "core/thread.h"
#include "backend/child_run.h"
#include "backend/children.h"
#include "config/identity.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace pk::backend {

namespace fs = std::filesystem;

namespace {

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string command_timeout_text(const std::vector<std::string>& args, milliseconds timeout) {
  const auto ms = timeout.count();
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return join_args(args) + " не ответил за " + amount;
}

std::expected<std::string, std::string> read_child_output(platform::UniqueFd pipe, const platform::ReadStop& stop) {
  platform::PipeBytes got = platform::read_pipe_to_end(pipe.get(), stop, kMaxCommandOutputBytes);
  // Closed at once: a child that goes on writing meets a closed pipe instead of a full one.
  pipe.reset();
  if (got.error && *got.error == platform::kLargerThanTheLimit)
    return std::unexpected("the output is larger than " + std::to_string(kMaxCommandOutputBytes) + " bytes");
  return is_valid_utf8(got.bytes) ? std::move(got.bytes) : std::string();
}

std::expected<CommandOutput, std::string> run_backend_command(const Backend& backend,
                                                              const std::vector<std::string>& args,
                                                              std::string_view log_tag, milliseconds timeout,
                                                              bool log_output) {
  auto command = build_backend_command(backend, args, log_tag);
  if (!command) return std::unexpected(command.error());
  // Written by the reader before the runner joins it; an empty text when the reader failed.
  std::expected<std::string, std::string> read;
  const auto run = run_backend_child(backend, std::move(*command), timeout,
                                     [&read](platform::UniqueFd pipe, const platform::ReadStop& stop) {
                                       read = read_child_output(std::move(pipe), stop);
                                     });
  if (!run) return std::unexpected(run.error());
  if (!*run) return std::unexpected(run->error());  // the child is left running
  const std::optional<platform::ExitStatus>& status = **run;

  // The output is kept for whoever reads the log; a copy that cannot be written costs the command nothing.
  if (log_output)
    (void)platform::append_to_file(backend_log_path(backend, log_tag),
                                   "[" + join_args(args) + "] " + (read ? *read : read.error()) + "\n");
  if (!read) return std::unexpected(join_args(args) + ": " + read.error());
  if (!status) return std::unexpected(command_timeout_text(args, timeout));
  return CommandOutput{command_exit_code(*status), std::move(*read)};
}

std::string event_payload_text(const nlohmann::json& payload) {
  // nlohmann::json keeps object members in a std::map: sorted by the bytes of their keys.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void run_event_command(const Backend& backend, const std::string& name, const nlohmann::json& payload) {
  const auto result =
      run_backend_command(backend, {"event", name, event_payload_text(payload)}, "event", backend.timings.event_timeout, false);
  if (!result)
    backend.log->write("event " + name + ": " + result.error());
  else if (result->code != 0)
    backend.log->write("event " + name + ": код " + format_exit_code(result->code) + " " +
                                          std::string(trim(result->stdout_text)));
}

void send_backend_event(std::shared_ptr<Backend> backend, std::string name, nlohmann::json payload) {
  // Counted before the thread starts: a wait that comes before the command has started sees it too.
  backend->events_in_flight.fetch_add(1);
  spawn_thread("backend-event", [backend, name, payload] {
    run_event_command(*backend, name, payload);
    backend->events_in_flight.fetch_sub(1);
    backend->wake.notify();
  }).detach();
}

void wait_for_backend_events(Backend& backend) {
  const milliseconds most = backend.timings.event_timeout + backend.timings.command_output_grace + backend.timings.command_poll;
  (void)backend.wake.wait_for(most, [&] { return backend.events_in_flight.load() == 0; });
}

void report_lifecycle_events(const fs::path& crash_flag, bool whats_new_opened, std::shared_ptr<Backend> backend,
                             const StatusLoop& status_loop) {
  // A stop during the pause ends it: the events would only be refused, the status loop would start
  // for a back end that is going away, and a crash marker is kept for the next start.
  if (backend->wake.wait_for(backend->timings.lifecycle_delay, [&] { return backend->shutting_down.load(); })) return;
  send_backend_event(backend, "app_launch", {{"cold", true}});
  std::error_code ec;
  if (fs::exists(crash_flag, ec)) {
    fs::remove(crash_flag, ec);
    send_backend_event(backend, "app_crash", {{"error_code", "E_SHELL_PANIC"}});
  }
  if (whats_new_opened)
    send_backend_event(backend, "update", {{"action", "installed"}, {"to_version", config::kVersion}});
  if (!status_loop) return;
  spawn_thread("tray-status", status_loop).detach();
}

}  // namespace pk::backend
