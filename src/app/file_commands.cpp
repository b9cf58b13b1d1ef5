/*
 * Checks what a page sends and then passes it to the desktop's launcher or shows a dialog. Input
 * is refused before anything is written, launched or shown. Folders and calendar events go through
 * one helper that puts the launcher's reason after the translated refusal, while a link's launch
 * error is returned alone. Nothing is kept between calls.
 */
#include "app/file_commands.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "backend/backend.h"
#include "core/i18n.h"
#include "core/url.h"
#include "platform/known_folders.h"
#include "platform/open_outside.h"
#include "shell/calendar_file.h"

namespace pk::app {

namespace {

// A function and not a constant, so the text is looked up at each call, in the language set at
// that time.
std::string folder_error() { return translate("Не получилось открыть папку"); }
std::string event_error() { return translate("Не получилось открыть событие"); }

// The target handed to the desktop; a launcher that fails gives the refusal with its reason.
std::expected<void, std::string> hand_over(const std::string& target, const std::string& refusal) {
  if (auto opened = platform::open_outside_checked(target, platform::kLauncherWait); !opened)
    return std::unexpected(refusal + ": " + opened.error());
  return {};
}

// Without the cast, a platform with signed char would see UTF-8 bytes such as 0xD0 as negative,
// hence below 0x20, and count them as controls.
bool is_ascii_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// What the URL parser would take as it stands: no control character anywhere, no blank at the ends.
bool survives_parsing_unchanged(const std::string& text) {
  for (char c : text)
    if (is_ascii_control(c)) return false;
  // The empty test has to come first, as front() and back() are undefined on an empty string.
  return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

}  // namespace

std::expected<void, std::string> open_data_dir(const shell::Core& core) {
  return hand_over(core.layout.root().string(), folder_error());
}

std::expected<void, std::string> open_folder(const std::string& path) {
  // A NUL has to be refused here: the system calls stop at it, so "/tmp" followed by NUL and "/x"
  // would be checked as "/tmp".
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::unexpected(folder_error());
  // With an error code, is_directory answers false for a path it cannot examine instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::unexpected(folder_error());
  return hand_over(path, folder_error());
}

std::expected<void, std::string> open_external(const std::string& url) {
  const std::string refusal = translate("Можно открыть только адрес http, https или mailto");
  if (!survives_parsing_unchanged(url)) return std::unexpected(refusal);
  const auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(refusal);
  // A mailto address has no host, so the host is required of http and https alone.
  const bool web = (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty();
  if (!web && parsed->scheme != "mailto") return std::unexpected(refusal);
  // What is handed on is what was checked: the parser's serialization, never the text as sent,
  // which the desktop's handler may read as another address ("https:/\host", "https:host").
  if (auto opened = platform::open_outside_checked(parsed->href(), platform::kLauncherWait); !opened)
    return std::unexpected(opened.error());
  return {};
}

std::expected<void, std::string> open_ics(const std::string& name, const std::string& content) {
  const auto file_name = shell::ics_file_name(name);
  // Both checks come before the write, so a refused call leaves no file behind.
  if (!file_name || !shell::is_ics_content(content)) return std::unexpected(event_error());
  const auto written = shell::write_calendar_file(*file_name, content, platform::process_env());
  if (!written) return std::unexpected(written.error());
  return hand_over(written->string(), event_error());
}

std::optional<desktop::FileFilter> pick_file_filter(const std::string& kind) {
  if (kind == "mail") return desktop::FileFilter{"mbox, eml", {"mbox", "mbx", "eml"}};
  if (kind == "backup") return desktop::FileFilter{"Pelikord", {"pkbackup"}};
  return std::nullopt;
}

std::expected<desktop::DialogChoice, std::string> pick_file(const std::string& kind) {
  const auto filter = pick_file_filter(kind);
  if (!filter) return std::unexpected(folder_error());
  return desktop::pick_file_blocking(filter);
}

std::expected<desktop::DialogChoice, std::string> pick_folder() { return desktop::pick_folder_blocking(); }

}  // namespace pk::app
