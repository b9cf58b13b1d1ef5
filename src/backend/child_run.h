// One run of a back-end child to its end, shared by the one-shot commands and the migration.
//
// The child's standard output comes through a pipe that a reader drains on a thread of its own
// while the child runs, so a child that writes more than the pipe holds never blocks on it. Once
// the child has ended, a process it left behind that still holds the pipe gets only the output
// grace before the reader is told to stop.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "backend/backend.h"
#include "platform/pipe_read.h"
#include "platform/process.h"

namespace pk::backend {

// The reader thread's body: reads the pipe until its end or until `stop` asks; the pipe is closed
// when it returns.
using OutputReader = std::function<void(platform::UniqueFd pipe, const platform::ReadStop& stop)>;

// How a started child ended: its status; nothing when the time-out passed (its tree was killed
// and the child waited for); the system's text when waiting failed (the child is left running and
// the reader is stopped at once).
using ChildEnd = std::expected<std::optional<platform::ExitStatus>, std::string>;

// Starts the prepared command with its standard output on a pipe (spawn_backend_child), runs
// `read` on the pipe on a thread of its own, waits for the child's end (at most `timeout` when one
// is given, else without limit), then lets the reader finish within the output grace and joins it.
// The error when nothing started: "не запустился php: <err>" (<err> is kBackendStoppingText while
// the back end is being stopped). Blocks the caller: never call it on the main thread.
std::expected<ChildEnd, std::string> run_backend_child(const Backend& backend, platform::ChildCommand command,
                                                      std::optional<milliseconds> timeout, const OutputReader& read);

}  // namespace pk::backend
