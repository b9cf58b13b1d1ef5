// The supervised children as other processes see them (children.pid) and how a child's end is
// written in log lines.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "backend/backend.h"
#include "platform/process.h"

namespace pk::backend {

// The text of children.pid: one line "<name> <pid> <exe>\n" per child, in byte order of the
// names (ollama, serve, worker); empty when no child runs.
std::string children_pid_text(const std::map<std::string, ChildRecord>& children);

// Records (with a record) or removes (without) the child of that name in Backend.children and
// saves children.pid in the data directory whole (platform::save_file_atomically), under the
// children lock, so the file always shows one state of the map, also to a reader that reads it
// while it changes. A failed save is ignored; the next change writes it again.
void register_child_pid(Backend& backend, const std::string& name, const std::optional<ChildRecord>& record);

// An exit code as log lines write it: "Some(3)", or "None" for a child that a signal ended.
std::string format_exit_code(const std::optional<int>& code);

// The exit code of a one-shot command as it is reported: its own, or 128 + the signal's number
// when a signal ended it (a command killed by SIGKILL ends with 137).
int command_exit_code(const platform::ExitStatus& status);

}  // namespace pk::backend
