// One-shot back-end commands and the events the shell sends to the back end.
//
// A one-shot command ("status --json", "pause on", "notify --json …", "event <name> <json>") is
// the back end's script run to its end: its standard output comes back through a pipe, its
// standard error goes to log/<tag>.log. Events are such commands started on a thread of their own
// whose result only the log sees. The lifecycle thread tells the back end that the application
// started (and crashed before, or was updated), then starts the tray status loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "platform/pipe_read.h"

namespace pk::backend {

// The result of a one-shot command that ended by itself.
struct CommandOutput {
  std::int32_t code = 0;    // the exit code; 128 + the signal's number when a signal ended it
  std::string stdout_text;  // all of its standard output; empty when that was not valid UTF-8
  bool operator==(const CommandOutput&) const = default;
};

// Runs the back-end command (the arguments after the script, the command word first) to its end
// and returns its exit code and output, or an error text: the log file's open error, "не
// запустился php: <err>" (also "не запустился php: бэкенд останавливается": once the back end is
// being stopped no command starts), the system's text when waiting failed, or after the time-out (the
// child's tree is killed then) "<args> не ответил за <timeout>", or "<args>: the output is larger
// than <n> bytes" when it wrote more than kMaxCommandOutputBytes. With log_output, appends
// "[<args>] <output>\n" to log/<tag>.log. Blocks the caller: never call it on the main thread.
std::expected<CommandOutput, std::string> run_backend_command(const Backend& backend,
                                                              const std::vector<std::string>& args,
                                                              std::string_view log_tag, milliseconds timeout,
                                                              bool log_output);

// The error text of a command that did not end in time: the arguments joined by blanks,
// " не ответил за " and the time-out ("20s"; a time-out that is not whole seconds as "300ms").
std::string command_timeout_text(const std::vector<std::string>& args, milliseconds timeout);

// The most a command's standard output may hold; a command that writes more fails.
inline constexpr std::size_t kMaxCommandOutputBytes = 4 * 1024 * 1024;

// The body of a command's output reader: the pipe read to its end, or until `stop` asks (then
// what was already waiting). The bytes when they are valid UTF-8, else an empty text; after a
// failed read, what came before it; an error once more than kMaxCommandOutputBytes came (the
// reader stops there). Closes the pipe.
std::expected<std::string, std::string> read_child_output(platform::UniqueFd pipe, const platform::ReadStop& stop);

// An event's payload as the back end receives it: compact JSON, object members sorted by the
// bytes of their keys at every level.
std::string event_payload_text(const nlohmann::json& payload);

// Sends the event on a thread of its own and returns at once; nobody waits for the result. Once
// the back end is being stopped its command is not started (the thread logs why).
void send_backend_event(std::shared_ptr<Backend> backend, std::string name, nlohmann::json payload);

// Returns once every event sent so far has ended: each ends within the event time-out (its command
// is killed then), so this waits at most that long and the output grace after it. An exit that
// stops the back end calls it first, so that the events it depends on are not killed with the
// back end or refused by its stop.
void wait_for_backend_events(Backend& backend);

// The body of an event's thread: runs "event <name> <payload>" (log tag "event", the event
// time-out) and logs "event <name>: <err>" when it failed or "event <name>: код Some(<code>)
// <output trimmed>" when it ended with a code other than 0.
void run_event_command(const Backend& backend, const std::string& name, const nlohmann::json& payload);

// The tray status loop's body, run on a thread of its own.
using StatusLoop = std::function<void()>;

// The body of the lifecycle thread, started by the back-end start once the first page is open:
// waits the lifecycle delay, sends app_launch {"cold":true}; when crash.flag exists, removes it
// (a failed removal is ignored) and sends app_crash {"error_code":"E_SHELL_PANIC"}; after a
// what's-new start sends update {"action":"installed","to_version":<running version>}; then starts
// the status loop (when one is given) on a new thread and ends.
void report_lifecycle_events(const std::filesystem::path& crash_flag, bool whats_new_opened,
                             std::shared_ptr<Backend> backend, const StatusLoop& status_loop = {});

}  // namespace pk::backend
