// The back-end record and the command lines of its children.
//
// Every back-end process (serve, worker, migrate and the one-shot commands) is the same PHP
// script, app/bin/pelikord, run by the PHP runtime in php/ next to the shell, with the command
// word and its arguments, in the folder app/, in the same environment; each writes its output to
// log/<tag>.log in the data directory. The model server is another executable with its own
// command line, but it takes its proxy variables from here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_layout.h"
#include "core/log.h"
#include "core/system_proxy.h"
#include "platform/process.h"
#include "platform/wake.h"

namespace pk::backend {

using Environment = std::map<std::string, std::string>;
using std::chrono::milliseconds;

// The waits and intervals of the back end's supervision, with the values the program runs with. One copy
// lives in each Backend; tests shorten them.
struct BackendTimings {
  // One-shot commands.
  milliseconds command_poll = milliseconds(50);
  milliseconds command_timeout = std::chrono::seconds(20);  // status, pause, notify
  milliseconds event_timeout = std::chrono::seconds(15);
  // After a command has ended, how long its output may still take to reach its end; a grandchild
  // that holds the pipe is not waited for beyond that.
  milliseconds command_output_grace = std::chrono::seconds(1);
  milliseconds lifecycle_delay = std::chrono::seconds(5);  // from the first page to app_launch
  milliseconds notify_interval = std::chrono::seconds(60);  // the notification poller's pause between cycles
  // The status request: connecting, then each read or write, and the whole exchange.
  milliseconds status_connect_timeout = milliseconds(500);
  milliseconds status_io_timeout = std::chrono::seconds(20);
  milliseconds status_total_timeout = std::chrono::seconds(20);
  // The tray status loop: the longest wait between cycles; the remaining-time estimate keeps the
  // samples of the last eta_window and needs eta_min_span of them with progress.
  milliseconds status_wait = std::chrono::seconds(30);
  milliseconds eta_window = std::chrono::seconds(900);
  milliseconds eta_min_span = std::chrono::seconds(120);
  // Supervisors: the back-off doubles from the first wait up to the longest; a run longer than
  // long_run starts it again at the first wait.
  milliseconds backoff_first = std::chrono::seconds(1);
  milliseconds backoff_max = std::chrono::seconds(60);
  milliseconds long_run = std::chrono::seconds(60);
  milliseconds ollama_probe_timeout = milliseconds(300);  // is a model server already answering?
  milliseconds ollama_running_recheck = std::chrono::seconds(15);
  milliseconds ollama_missing_recheck = std::chrono::seconds(5);
  milliseconds port_connect_timeout = milliseconds(300);  // wait_for_port, one try
  milliseconds port_retry = milliseconds(200);
  // The start sequence.
  milliseconds port_wait = std::chrono::seconds(30);
  milliseconds port_rewait = std::chrono::seconds(1);
  milliseconds migration_progress = milliseconds(500);
  milliseconds migration_end_pause = milliseconds(700);
  milliseconds selftest_delay = std::chrono::seconds(4);
  // Stopping: the children that are asked to end get the grace; after the kills, the supervisors'
  // exit lines are waited for at least exit_lines_wait (they come at once unless a reap hangs;
  // the wait ends as soon as they are written, and a loaded machine took more than 100 ms).
  milliseconds stop_grace = std::chrono::seconds(5);
  milliseconds exit_lines_wait = std::chrono::seconds(1);
  // The resource monitor: the model server's loaded models (connecting, then each read, then the
  // whole exchange), the
  // system.json writer's cycle, and the wait between the two process samples of a resources
  // refresh after none for a while.
  milliseconds ps_connect_timeout = milliseconds(300);
  milliseconds ps_read_timeout = std::chrono::seconds(1);
  milliseconds ps_total_timeout = std::chrono::seconds(2);
  milliseconds system_json_interval = std::chrono::seconds(30);
  milliseconds resources_resample_gap = std::chrono::seconds(1);
};

// One supervised child: "serve", "worker" or "ollama" (for the first two also the command word
// and the log tag), and the pid of its running child, empty while none runs.
struct BackendComponent {
  explicit BackendComponent(std::string component_name) : name(std::move(component_name)) {}
  const std::string name;
  std::mutex slot_mutex;
  std::optional<std::uint32_t> slot;
  // A child was started and its supervisor has not yet logged its exit (stop_backend waits for it).
  std::atomic<bool> exit_unlogged{false};
  // The running child was ended to be started again at once (restart_component_child).
  std::atomic<bool> restart_asked{false};
};

// A supervised child as children.pid lists it.
struct ChildRecord {
  std::uint32_t pid = 0;
  std::filesystem::path exe;
  bool operator==(const ChildRecord&) const = default;
};

// The back end's address: its port on 127.0.0.1, which serve's supervisor moves when another
// program takes it, and the ports it had before. The one holder of the port in the program: the
// setup step makes it before the window; the back end starts serve on it and gives its children
// the port from it; the navigation filter, the bridge's trust and the web view's origins read it at
// each use. Thread-safe.
class BackendAddress {
 public:
  explicit BackendAddress(std::uint16_t port = 0) : port_(port) {}
  BackendAddress(const BackendAddress&) = delete;
  BackendAddress& operator=(const BackendAddress&) = delete;

  std::uint16_t port() const;
  // The ports it moved away from, the oldest first.
  std::vector<std::uint16_t> former_ports() const;
  // Moves to the port; the one it leaves joins the former ones (nothing when it is the same).
  void move_to(std::uint16_t port);

 private:
  mutable std::mutex mutex_;
  std::uint16_t port_;
  std::vector<std::uint16_t> former_;
};

// The back-end record, one per process, shared by every thread of the back end. make_backend sets
// the paths, the log, the language, the token, the three components, the relay value, the proxy,
// the address holder and the timings, which stay as they are (tests shorten timings before any
// thread reads them); the setup step sets the two hooks once, before the supervisors start. What
// changes at run time sits behind a lock or in an atomic: the components' slots and flags,
// children, the address's port (BackendAddress, moved by serve's supervisor), shutting_down,
// restart_serve, port_taken, events_in_flight and stopped.
// Lock order: stopped_mutex, then one component's slot_mutex, then start_gate, then children_mutex.
struct Backend {
  explicit Backend(platform::WaitClock& clock = platform::system_wait_clock()) : wake(clock) {}

  std::filesystem::path php_exe;   // <resources>/php/php
  std::filesystem::path app_dir;   // <resources>/app, working folder of every back-end command
  DataLayout layout;               // the data directory's files and folders
  SharedLog log;                   // desktop.log of the data directory
  std::string system_lang;         // the system's language as the setup step read it (PELIKORD_SYSTEM_LANG)
  std::string shell_token;         // 48 hex characters, new at every start; never logged
  std::vector<std::shared_ptr<BackendComponent>> components;  // serve, worker, ollama
  std::optional<std::string> net_relay;  // "<relay port>:<relay token>" when the relay started
  std::optional<SystemProxy> proxy;
  // The back end's address; serve's supervisor moves it to a new port when another program holds
  // its port (move_port_if_taken).
  std::shared_ptr<BackendAddress> address = std::make_shared<BackendAddress>();
  BackendTimings timings;
  // Told the new port after a move, on serve's supervisor thread before serve starts there (the
  // shell follows it: the bridge, the window's origins, its page); set before the supervisors start.
  std::function<void(std::uint16_t)> on_port_moved;
  // Told on serve's supervisor thread when serve's child has ended, unless the back end is being
  // stopped (the shell closes the back end's origin to the window until serve answers again); set
  // before the supervisors start.
  std::function<void()> on_serve_ended;

  std::mutex children_mutex;
  std::map<std::string, ChildRecord> children;  // running supervised children by name
  std::atomic<bool> shutting_down{false};        // set once by stop_backend, never cleared
  // Held from the stop check to the start of every back-end child (spawn_backend_child) and by
  // stop_backend while it sets shutting_down, so that no child starts once the stop has begun. A
  // lock of its own, not a setting: a start through a const record takes it too.
  mutable std::mutex start_gate;
  std::atomic<bool> restart_serve{false};        // set by the start page's retry, taken by serve's supervisor
  // What the last status fetch found: a process that is not the program's holds the port (the
  // tray says so). A finding, not a setting, so a fetch through a const record records it too.
  mutable std::atomic<bool> port_taken{false};
  // What the back end's threads wait on between their cycles: notified after shutting_down or
  // restart_serve is set and after a supervised child has ended, so that a wait it may end early
  // ends at once. Its clock is the time of every such wait.
  platform::Wake wake;
  std::mutex stopped_mutex;
  bool stopped = false;                          // stop_backend ran
  // Events sent (send_backend_event) whose command has not ended yet; the wake is notified as each ends.
  std::atomic<int> events_in_flight{0};

  // The component of that name; nullptr when there is none.
  std::shared_ptr<BackendComponent> component(std::string_view name) const;
};

// What the setup step knows when it builds the record.
struct BackendSetup {
  std::filesystem::path resource_dir;  // the folder of the shell's executable
  DataLayout layout;                   // the data directory's
  std::uint16_t port = 0;              // the port of a new address, when none is given
  std::string shell_token;
  std::optional<std::string> net_relay;
  std::optional<SystemProxy> proxy;
  BackendTimings timings = {};
  SharedLog log;  // the run's log; nothing: desktop.log of the layout
  std::string system_lang;
  platform::WaitClock* clock = nullptr;  // the waits' clock, outliving the record; nothing: the system's
  std::shared_ptr<BackendAddress> address;  // the address made before the record; nothing: one on port
};

// The record with its three components (empty slots), no children and every flag clear.
std::shared_ptr<Backend> make_backend(BackendSetup setup);

// The environment of a back-end child, from the shell's own: every variable whose name begins
// with "PELIKORD_" removed; PELIKORD_SYSTEM_LANG, _DATA_DIR, _LOCAL, _BIND, _PORT, _SHELL_TOKEN
// and (only when the relay runs) _NET_RELAY set; then the proxy variables.
Environment backend_environment(const Backend& backend, const Environment& shell_env, const std::string& system_lang);

// Sets HTTPS_PROXY and HTTP_PROXY to the proxy's url and NO_PROXY to its bypass list, unless
// there is no proxy or the shell's own environment names HTTPS_PROXY, HTTP_PROXY or ALL_PROXY in
// any letter case (an empty value counts): then the child keeps what it inherits.
void add_proxy_variables(const std::optional<SystemProxy>& proxy, const Environment& shell_env, Environment& child_env);

// The arguments after the PHP executable: "-d", "extension_dir=<php>/ext", the script, then the
// caller's arguments, each one argument.
std::vector<std::string> backend_arguments(const Backend& backend, const std::vector<std::string>& args);

// The log text for a back-end port where a process that is not the program's listens: "порт <n>
// занят чужим процессом".
std::string port_taken_text(std::uint16_t port);

// Before each start of serve: when what listens on the back end's port is not the program's
// (another program bound it while serve was down), takes a new free loopback port, logs
// "serve: порт <n> занят чужим процессом — перехожу на порт <m>" and calls on_port_moved. The
// port stays when no new one can be had. True when it moved.
bool move_port_if_taken(Backend& backend);

// log/<tag>.log in the data directory.
std::filesystem::path backend_log_path(const Backend& backend, std::string_view log_tag);

// Sends standard output and standard error of a prepared command to the log file, opened for
// appending (created when missing; the folder is not). The error text when it cannot be opened.
[[nodiscard]] std::expected<void, std::string> attach_log_file(platform::ChildCommand& command,
                                                            const std::filesystem::path& log);

// The first log file of the back end's start (the migration's, serve's and worker's) that cannot
// be opened for appending, with the reason: "<path>: <error>"; nothing when all can. A child whose
// log cannot be opened is never started.
std::optional<std::string> unwritable_start_log(const Backend& backend);

// What is missing of the back end next to the executable (php/php, the folder app/), each with the
// path looked at; nothing when both are there.
std::optional<std::string> missing_backend_text(const Backend& backend);

// The prepared command of a back-end child: the first argument is the command word. Standard
// input is the null device, standard output and error go to log/<tag>.log (a caller may then
// replace standard output by a pipe). Fails with missing_backend_text when the back end is not
// there, or with the I/O error's text when the log cannot be opened; nothing is started either way.
std::expected<platform::ChildCommand, std::string> build_backend_command(const Backend& backend,
                                                                         const std::vector<std::string>& args,
                                                                         std::string_view log_tag);

// The error text of a child that is not started because the back end is being stopped.
inline constexpr std::string_view kBackendStoppingText = "бэкенд останавливается";

// Why a back-end child did not start: the stop gate refused it (stopping; the text is then
// kBackendStoppingText), or the start failed (the text says why). Callers tell the two apart by
// `stopping`, never by the text.
struct ChildStartError {
  bool stopping = false;
  std::string text;
  bool operator==(const ChildStartError&) const = default;
};

// Starts the prepared command in the job, unless the back end is being stopped: then nothing
// starts and the error is the stop gate's. The look at shutting_down and the start are one step
// under start_gate, so a child is either started before stop_backend sets the flag (and ends with
// the job's other processes) or not at all. Otherwise the error carries spawn_in_job's text.
std::expected<platform::SpawnedChild, ChildStartError> spawn_backend_child(const Backend& backend,
                                                                           platform::ChildCommand command);

// Adds the proxy variables (add_proxy_variables against the shell's environment) to a prepared
// command of any executable, the model server's too.
void proxy_env_for_children(const Backend& backend, platform::ChildCommand& command);

}  // namespace pk::backend
