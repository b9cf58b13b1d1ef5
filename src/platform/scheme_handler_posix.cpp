/*
 * Registers a program as the current user's handler for a URL scheme, by way of a desktop entry,
 * an optional icon and a default line in mimeapps.list. The texts are built first, without
 * touching the disk; install_url_scheme_handler then compares them with the files in place, so a
 * repeated identical call writes nothing. Before each save the parent folder is made, and the
 * first failure ends the run with the path concerned. Files saved before that failure stay as they
 * are.
 */
#include "platform/scheme_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/files.h"
#include "platform/known_folders.h"

namespace pk::platform {

namespace {

constexpr const char* kMimeApps = "mimeapps.list";
constexpr const char* kDefaultSection = "[Default Applications]";

// True when the text holds an ASCII control character, which an Exec line cannot carry.
bool has_control_byte(std::string_view s) {
  // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
  // negative there and would pass for control characters.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// Saves the file atomically (save_file_atomically); the error names the target.
std::expected<void, UrlSchemeWriteError> write_whole_then_rename(const std::filesystem::path& target,
                                                                 std::string_view bytes, unsigned mode) {
  auto written = save_file_atomically(target, bytes, mode);
  if (written) return {};
  return std::unexpected(UrlSchemeWriteError{target, written.error()});
}

std::expected<void, UrlSchemeWriteError> make_folder(const std::filesystem::path& folder) {
  // With an error_code the call does not throw on a file system error, and a folder that already
  // exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(UrlSchemeWriteError{folder, ec.message()});
  return {};
}

// A '\r' is dropped at the end only, so headers and keys still match in a file with CRLF line
// ends. The result points into the caller's bytes and must not outlive them.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_section_header(std::string_view line) {
  line = trim_ascii(line);
  // The length is tested first because front() and back() are undefined on an empty view.
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

}  // namespace

std::expected<XdgUserFolders, std::string> xdg_user_folders(
    const std::function<std::optional<std::string>(const std::string&)>& get_env) {
  auto data = user_data_dir(get_env);
  if (!data) return std::unexpected(data.error());
  auto config = user_config_dir(get_env);
  if (!config) return std::unexpected(config.error());
  return XdgUserFolders{std::move(*data), std::move(*config)};
}

bool exec_argument_needs_quotes(std::string_view arg) {
  // An empty argument needs quotes, or it would vanish from the command line. '%' is not in the
  // set: it calls for doubling, not for quotes, and quote_exec_argument doubles it in both forms.
  return arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// Escapes in two layers. For /o/$HOME the quoting gives "/o/\$HOME", and the string-value pass
// then gives "/o/\\$HOME". A single backslash in the path therefore ends up as four. A control
// character yields nullopt, which callers must handle.
std::optional<std::string> quote_exec_argument(std::string_view arg) {
  if (has_control_byte(arg)) return std::nullopt;
  if (!exec_argument_needs_quotes(arg)) {
    std::string plain;
    for (char c : arg) {
      // A single '%' would start a field code such as %u, so /o/100% becomes /o/100%%.
      if (c == '%') plain += '%';
      plain += c;
    }
    return plain;
  }
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string-value escape comes on top of the quoting: every backslash is written twice.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> url_scheme_desktop_entry(const UrlSchemeHandler& handler,
                                                    const std::filesystem::path& executable) {
  // Only the path goes through quoting; the handler's other fields are copied in as they stand.
  // The " %u" after it is where the launcher puts the link.
  const auto exec = quote_exec_argument(executable.native());
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + handler.display_name + "\n"
         "Exec=" + *exec + " %u\n"
         "MimeType=x-scheme-handler/" + handler.scheme + ";\n" +
         (handler.icon_name.empty() ? "" : "Icon=" + handler.icon_name + "\n") +
         "NoDisplay=true\n"
         "Terminal=false\n";
}

// Returns the whole new text of the list. Feeding the result back in gives the same text again,
// which the installer relies on to see that nothing has changed.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id) {
  const std::string wanted = std::string(mime_type) + "=" + std::string(desktop_id) + "\n";
  // Lines with their line ends, so untouched lines are copied exactly.
  std::vector<std::string> lines;
  // "a\nb" splits into "a\n" and "b", and an empty text gives no lines. No piece is ever empty, so
  // back() can be called on the last one below.
  for (std::size_t start = 0; start < mimeapps.size();) {
    const auto nl = mimeapps.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? mimeapps.size() : nl + 1;
    lines.emplace_back(mimeapps.substr(start, end - start));
    start = end;
  }
  auto body = [&](std::size_t i) {
    std::string_view b = lines[i];
    if (!b.empty() && b.back() == '\n') b.remove_suffix(1);
    return b;
  };
  // Without this, a line added after an unfinished last line would be glued to it.
  if (!lines.empty() && lines.back().back() != '\n') lines.back() += '\n';

  // Replace the type's line in every defaults section; a new line would go after the last
  // non-blank line of the first one.
  bool in_defaults = false, in_first = false, replaced = false;
  std::optional<std::size_t> insert_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view b = body(i);
    if (is_section_header(b)) {
      in_defaults = trim_ascii(b) == kDefaultSection;
      // Must be worked out before insert_at is set: an empty insert_at is what marks this defaults
      // section as the first.
      in_first = in_defaults && !insert_at;
      if (in_first) insert_at = i + 1;
      continue;
    }
    if (!in_defaults) continue;
    const auto eq = b.find('=');
    // The whole key is compared, so a scheme whose name merely begins with this one keeps its
    // line.
    if (eq != std::string_view::npos && trim_ascii(b.substr(0, eq)) == mime_type) {
      lines[i] = wanted;
      replaced = true;
    }
    if (in_first && !trim_ascii(b).empty()) insert_at = i + 1;
  }
  // With the header at index 0, one entry at 1 and a blank line at 2, insert_at is 2: the new line
  // goes in above the blank line, which still parts the sections.
  if (!replaced && insert_at) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insert_at), wanted);
  } else if (!replaced) {
    if (!lines.empty()) lines.emplace_back("\n");
    lines.push_back(std::string(kDefaultSection) + "\n");
    lines.push_back(wanted);
  }
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::filesystem::path installed_icon_path(const XdgUserFolders& folders, std::string_view icon_name) {
  return folders.data_home / "icons" / "hicolor" / "256x256" / "apps" / (std::string(icon_name) + ".png");
}

std::expected<bool, UrlSchemeWriteError> install_url_scheme_handler(const XdgUserFolders& folders,
                                                                   const UrlSchemeHandler& handler,
                                                                   const std::filesystem::path& executable) {
  const std::filesystem::path applications = folders.data_home / "applications";
  const std::filesystem::path entry_path = applications / handler.desktop_id;
  // Built before anything is written, so a path that cannot be expressed leaves the disk
  // untouched.
  const auto entry = url_scheme_desktop_entry(handler, executable);
  if (!entry)
    return std::unexpected(UrlSchemeWriteError{entry_path, "the program's path holds a control character"});

  // mimeapps.list may be a link into a folder of dotfiles: the file it points to is updated.
  std::filesystem::path mimeapps_path = folders.config_home / kMimeApps;
  std::error_code ec;
  // Saving ends in a rename, which would replace the link itself with a plain file; resolving it
  // first keeps the link.
  if (std::filesystem::is_symlink(mimeapps_path, ec)) {
    const auto target = std::filesystem::canonical(mimeapps_path, ec);
    if (!ec) mimeapps_path = target;
  }
  const std::filesystem::path icon_path = installed_icon_path(folders, handler.icon_name);
  const auto current_icon = read_file(icon_path);
  // An icon that is missing, cannot be read or differs is written, but only when the handler
  // brings both a name and image bytes.
  const bool write_icon = !handler.icon_name.empty() && !handler.icon_png.empty() &&
                          (!current_icon || *current_icon != std::string(handler.icon_png));
  const auto read_entry = read_file(entry_path);
  const std::optional<std::string> current_entry =
      read_entry ? std::optional<std::string>(*read_entry) : std::nullopt;
  const auto read_mimeapps = read_file_if_present(mimeapps_path);
  // Going on after a failed read would mean building the list from an empty text and losing the
  // user's other defaults, so the run stops here, before its first write.
  if (!read_mimeapps) return std::unexpected(UrlSchemeWriteError{mimeapps_path, read_mimeapps.error()});
  const std::optional<std::string>& mimeapps = *read_mimeapps;
  const std::string current_mimeapps = mimeapps.value_or("");
  const std::string mime_type = "x-scheme-handler/" + handler.scheme;
  const std::string new_mimeapps = with_default_handler(current_mimeapps, mime_type, handler.desktop_id);
  if (current_entry == *entry && mimeapps && new_mimeapps == current_mimeapps && !write_icon) return false;

  if (write_icon) {
    if (auto ok = make_folder(icon_path.parent_path()); !ok) return std::unexpected(ok.error());
    if (auto ok = write_whole_then_rename(icon_path, handler.icon_png, 0644); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = make_folder(applications); !ok) return std::unexpected(ok.error());
  if (auto ok = write_whole_then_rename(entry_path, *entry, 0644); !ok) return std::unexpected(ok.error());
  // The list comes last, so by the time the default line names the desktop entry, that entry is
  // already in place.
  if (new_mimeapps != current_mimeapps || !mimeapps) {
    if (auto ok = make_folder(mimeapps_path.parent_path()); !ok) return std::unexpected(ok.error());
    mode_t mode = 0644;
    struct stat st{};
    // The save puts a new file in place of the old one, so the old permission bits are carried
    // over. The mask strips the file type bits; a list that does not exist yet gets 0644.
    if (::stat(mimeapps_path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (auto ok = write_whole_then_rename(mimeapps_path, new_mimeapps, mode); !ok) return std::unexpected(ok.error());
  }
  return true;
}

}  // namespace pk::platform
