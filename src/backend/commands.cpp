#include "backend/commands.h"

#include <future>
#include <system_error>
#include <thread>

#include "core/thread.h"
#include "state/core.h"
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
  command->pipe_stdout();
  auto spawned = platform::spawn_in_job(std::move(*command));
  if (!spawned) return std::unexpected("не запустился php: " + spawned.error());
  platform::ChildProcess child = std::move(spawned->process);

  // The reader drains the pipe while the child runs, so a child that writes more than the pipe
  // holds never blocks on it.
  auto stop = std::make_shared<platform::ReadStop>();
  auto pipe = std::make_shared<platform::UniqueFd>(std::move(spawned->stdout_pipe));
  auto text = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  std::future<std::expected<std::string, std::string>> output = text->get_future();
  std::thread reader =
      spawn_thread("backend-output", [stop, pipe, text] { text->set_value(read_child_output(std::move(*pipe), *stop)); });
  // Takes the reader's text; once the child has ended, a grandchild that still holds the pipe
  // gets only the grace before the reader takes what is waiting and stops.
  auto finish_reading = [&]() -> std::expected<std::string, std::string> {
    if (output.wait_for(backend.timings.command_output_grace) != std::future_status::ready) stop->request();
    std::expected<std::string, std::string> got;
    try {
      got = output.get();
    } catch (const std::future_error&) {
      // the reader failed: no output
    }
    reader.join();
    return got;
  };

  bool timed_out = false;
  const auto ended = child.wait_for(timeout);
  if (!ended) {
    stop->request();
    finish_reading();
    return std::unexpected(ended.error());  // the child is left running
  }
  std::int32_t code = 0;
  if (*ended) {
    const platform::ExitStatus& st = **ended;
    code = st.code ? *st.code : 128 + st.signal;
  } else {
    timed_out = true;
    platform::kill_process_tree(child.pid());
    (void)child.wait();
  }
  std::expected<std::string, std::string> read = finish_reading();

  // The output is kept for whoever reads the log; a copy that cannot be written costs the command nothing.
  if (log_output)
    (void)platform::append_to_file(backend_log_path(backend, log_tag),
                                   "[" + join_args(args) + "] " + (read ? *read : read.error()) + "\n");
  if (!read) return std::unexpected(join_args(args) + ": " + read.error());
  if (timed_out) return std::unexpected(command_timeout_text(args, timeout));
  return CommandOutput{code, std::move(*read)};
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
  spawn_thread("backend-event", [backend, name, payload] { run_event_command(*backend, name, payload); }).detach();
}

void report_lifecycle_events(const fs::path& crash_flag, bool whats_new_opened, std::shared_ptr<state::Core> core,
                             const StatusLoop& status_loop) {
  const std::shared_ptr<Backend> backend = core->backend;
  std::this_thread::sleep_for(backend->timings.lifecycle_delay);
  send_backend_event(backend, "app_launch", {{"cold", true}});
  std::error_code ec;
  if (fs::exists(crash_flag, ec)) {
    fs::remove(crash_flag, ec);
    send_backend_event(backend, "app_crash", {{"error_code", "E_SHELL_PANIC"}});
  }
  if (whats_new_opened)
    send_backend_event(backend, "update", {{"action", "installed"}, {"to_version", config::kVersion}});
  if (!status_loop) return;
  spawn_thread("tray-status", [loop = status_loop, core] { loop(core); }).detach();
}

}  // namespace pk::backend
