// The supervisors of the back end's three long-running children.
//
// Each component has a thread of its own that starts its child, records it (the component's slot,
// Backend.children and children.pid), waits for its end and starts it again after a back-off,
// until the back end is being stopped. `serve` and `worker` are the back end's script with that
// command word; the model server is the executable that ollama/current.json names, started only
// when nothing answers on its port yet. A running child is not watched for the stop: stop_backend
// ends it, and its supervisor then reaps it and ends.
//
// Log lines: "<name> spawn error: <err>", "<name> start pid=<pid>" ("ollama start pid=<pid>
// <exe>" for the model server), "<name> exit Ok(Some(<code>))" (Ok(None) after a signal, Err(<err>)
// when waiting failed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/backend.h"

namespace pk::backend {

// The model server's port on 127.0.0.1.
inline constexpr std::uint16_t kOllamaPort = 11434;

// The back-off of a supervisor: the wait after a cycle of the given length, which is the current
// delay, or the first wait when the cycle ran longer than the long run (exactly that long counts
// as short).
milliseconds backoff_wait(milliseconds delay, milliseconds cycle, const BackendTimings& timings);
// The delay after a wait: twice the wait, at most the longest.
milliseconds next_backoff_delay(milliseconds wait, const BackendTimings& timings);

// Thread body for `serve` and `worker`. A child that cannot be built or started is logged and
// tried again after the back-off; a child that ends with a code other than 0 (or whose end cannot
// be read) sends app_crash {"error_code":"E_PROC_<NAME>_EXIT"} unless the back end is stopping.
// While `serve` backs off, a restart request (restart_serve) cuts the wait short. Before each start
// of `serve` its port is moved when another program holds it (move_port_if_taken), and the worker
// then restarted; after each end of `serve` that is not the stop's, Backend.on_serve_ended is
// told. Returns once it sees Backend.shutting_down.
void supervise_component(std::shared_ptr<BackendComponent> component, std::shared_ptr<Backend> backend);

// Asks the `serve` supervisor to start its child again at once when it next backs off (at once
// when it backs off now).
void restart_serve(Backend& backend);

// The model server's executable that ollama/current.json in the data directory names, as it is
// started: the member "exe" (a string, present once) as a full path whose canonical form (links
// and ".." resolved) lies inside the canonical ollama folder and is an existing regular file.
// Nothing when the file is missing or unusable or the path fails a test.
std::optional<std::filesystem::path> ollama_executable(const DataLayout& layout);

// The prepared command of the model server: `<exe> serve` in the executable's folder, the shell's
// environment with the OLLAMA_ settings, the proxy variables and OLLAMA_MODELS, output appended to
// log/ollama.log. The open error's text when the log cannot be opened.
std::expected<platform::ChildCommand, std::string> ollama_command(const Backend& backend,
                                                                  const std::filesystem::path& exe);

// Thread body for the model server: leaves a server that already answers on kOllamaPort alone
// (and looks again after the running recheck), waits the missing recheck while no usable
// executable is named, and otherwise starts, records and reaps it with the back-off. Sends no
// event. Returns once it sees Backend.shutting_down.
void supervise_ollama(std::shared_ptr<BackendComponent> component, std::shared_ptr<Backend> backend);

// Ends the running child of the component (its tree, under its slot's lock, so the pid cannot
// have passed to another process) so that its supervisor starts it again at once and sends no
// app_crash for that end. Nothing when no child runs: the next one starts as it would. After a
// move of the back end's port the worker is restarted so, as it knows the port from its
// environment.
void restart_component_child(Backend& backend, std::string_view name);

// Whether serve answers on 127.0.0.1:port now: a TCP connection is accepted within the connect
// time-out and the listener there is the program's own (platform/port_probe.h).
bool serve_answers_on(std::uint16_t port, const BackendTimings& timings);

// True as soon as serve answers on the port (serve_answers_on; a refused try is made again after
// the retry pause); false once `limit` has passed (without a try when it is zero) and at once
// when the back end is being stopped: the pauses are waits on Backend.wake, which the stop wakes
// (for tests; the program waits with wait_for_current_port).
bool wait_for_port(Backend& backend, std::uint16_t port, milliseconds limit);

// wait_for_port on the back end's port as it is at each try: serve's supervisor may move it
// meanwhile.
bool wait_for_current_port(Backend& backend, milliseconds limit);

}  // namespace pk::backend
