/*
 * Turns an event name into a plain file name, recognises a calendar text by its two ends and its
 * size, and stores the file in the user's private folder.
 */
#include "shell/calendar_file.h"

#include "core/utf8.h"
#include "platform/private_folder.h"

namespace pk::shell {

namespace {

constexpr std::string_view kIcsExtension = ".ics";
constexpr std::string_view kBegin = "BEGIN:VCALENDAR\r\n";
constexpr std::string_view kEnd = "END:VCALENDAR";
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxContentBytes = 65536;

bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> ics_file_name(std::string_view name) {
  // Only one ending is dropped: "a.ics.ics" leaves "a.ics", whose dot is then refused.
  if (name.ends_with(kIcsExtension)) name.remove_suffix(kIcsExtension.size());
  if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
  for (char c : name)
    if (!is_name_character(c)) return std::nullopt;
  return std::string(name) + std::string(kIcsExtension);
}

bool is_ics_content(std::string_view content) {
  // The upper limit counts trailing white space too, although the test of the ending ignores it.
  if (content.size() < kBegin.size() || content.size() > kMaxContentBytes) return false;
  return content.starts_with(kBegin) && trim_white_space(content).ends_with(kEnd);
}

std::expected<std::filesystem::path, std::string> write_calendar_file(const std::string& file_name,
                                                                      std::string_view content,
                                                                      const platform::EnvLookup& env) {
  // The name and content are used as given, so ics_file_name and is_ics_content must be applied
  // beforehand; a missing folder returns its error before anything is written.
  const auto folder = platform::user_private_folder(kIcsFolderName, env);
  if (!folder) return std::unexpected(folder.error());
  return platform::replace_file_in_private_folder(*folder, file_name, content);
}

}  // namespace pk::shell
