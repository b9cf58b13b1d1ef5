/*
 * Keeps a login entry as a desktop file in the config folder's autostart directory: writes it,
 * removes it, and reads it back to tell whether it is on. All three derive the path from the
 * entry's desktop_id, so they must be given the same id to meet at the same file. Expected
 * failures come back as text, and those from the disk start with the path concerned.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"

namespace pk::platform {

namespace {

std::filesystem::path entry_path(const XdgUserFolders& folders, const AutostartEntry& entry) {
  return folders.config_home / "autostart" / entry.desktop_id;
}

// Carriage returns go from the end only, so "true\r" from a file with CRLF line ends still
// compares equal to "true".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

}  // namespace

std::expected<std::string, std::string> autostart_entry_text(const AutostartEntry& entry,
                                                             const std::filesystem::path& executable) {
  auto exe = quote_exec_argument(executable.string());
  if (!exe) return std::unexpected("autostart: the program's path cannot be written in a desktop entry");
  std::string exec = *exe;
  // Each argument is quoted on its own and joined by a space, so one that contains spaces stays a
  // single argument. One that cannot be quoted fails the whole entry.
  for (const auto& a : entry.args) {
    auto q = quote_exec_argument(a);
    if (!q) return std::unexpected("autostart: an argument cannot be written in a desktop entry");
    exec += ' ' + *q;
  }
  return "[Desktop Entry]\nType=Application\nName=" + entry.display_name + "\nExec=" + exec + "\n" +
         (entry.icon_name.empty() ? "" : "Icon=" + entry.icon_name + "\n") +
         "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> enable_autostart(const XdgUserFolders& folders, const AutostartEntry& entry,
                                                  const std::filesystem::path& executable) {
  auto text = autostart_entry_text(entry, executable);
  // A refused path or argument returns here, before any folder is created.
  if (!text) return std::unexpected(text.error());
  const auto path = entry_path(folders, entry);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  auto saved = save_file_atomically(path, *text);
  if (!saved) return std::unexpected(path.string() + ": " + saved.error());
  return {};
}

std::expected<void, std::string> disable_autostart(const XdgUserFolders& folders, const AutostartEntry& entry) {
  const auto path = entry_path(folders, entry);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Removing a missing file leaves ec clear, so disabling twice succeeds.
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  return {};
}

std::expected<bool, std::string> autostart_enabled(const XdgUserFolders& folders, const AutostartEntry& entry) {
  const auto path = entry_path(folders, entry);
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // An entry that could not be examined is not known to be off.
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  if (!exists) return false;
  auto text = read_file(path);
  if (!text) return std::unexpected(path.string() + ": " + text.error());
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    // A last line without a newline still counts: start then becomes size + 1 and ends the loop.
    if (end == std::string::npos) end = text->size();
    const std::string line = trim(text->substr(start, end - start));
    // The split is at the first '=', and both halves are trimmed, so "Hidden = true" matches too.
    // A line without '=', such as "[Desktop Entry]", is skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      if (key == "Hidden" && value == "true") return false;
      if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace pk::platform
