#include "backend/children.h"

#include "core/data_layout.h"
#include "platform/files.h"

namespace pk::backend {

std::string children_pid_text(const std::map<std::string, ChildRecord>& children) {
  std::string text;
  for (const auto& [name, record] : children)
    text += name + " " + std::to_string(record.pid) + " " + record.exe.string() + "\n";
  return text;
}

void register_child_pid(Backend& backend, const std::string& name, const std::optional<ChildRecord>& record) {
  std::lock_guard lock(backend.children_mutex);
  if (record)
    backend.children[name] = *record;
  else
    backend.children.erase(name);
  // Saved whole, so a reader sees one state or the next, never a part; it changes with every start
  // of a child and is not worth a flush to the disk.
  (void)platform::save_file_atomically(backend.layout.children_pid(), children_pid_text(backend.children),
                                       platform::kPrivateFileMode, platform::FileFlush::kNone);
}

std::string format_exit_code(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

int command_exit_code(const platform::ExitStatus& status) { return status.code ? *status.code : 128 + status.signal; }

}  // namespace pk::backend
