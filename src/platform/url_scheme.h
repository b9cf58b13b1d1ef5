// Registers the program as the current user's handler of its URL scheme, the freedesktop way:
// a desktop entry in $XDG_DATA_HOME/applications that declares the scheme's MIME type
// x-scheme-handler/<scheme> and starts the executable with the link, and the default-handler line
// for that type in $XDG_CONFIG_HOME/mimeapps.list. Other lines of mimeapps.list are kept as they are.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pk::platform {

// The user's data and configuration folders after the XDG rules.
struct XdgUserFolders {
  std::filesystem::path data_home;    // $XDG_DATA_HOME when absolute, else <home>/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME when absolute, else <home>/.config
};

// The folders from the environment ($HOME, else the password database, for the defaults); the error
// text when no home folder can be found and a default is needed.
std::expected<XdgUserFolders, std::string> xdg_user_folders(
    const std::function<std::optional<std::string>(const std::string&)>& get_env);

struct UrlSchemeHandler {
  std::string scheme;        // "pelikord"
  std::string desktop_id;    // file name of the desktop entry, ending in ".desktop"
  std::string display_name;  // Name= of the entry
};

// One argument of a desktop entry's Exec line, quoted by the Desktop Entry rules and then escaped
// as a string value: inside double quotes '"', '`', '$' and '\' get a backslash, '%' is doubled,
// and every backslash is doubled once more for the value. Nothing when the text holds an ASCII
// control character, which an Exec line cannot carry. Desktop entries are UTF-8: the caller checks
// that the text is.
std::optional<std::string> quote_exec_argument(std::string_view arg);

// The whole desktop entry for the executable; nothing when its path cannot be written in Exec.
std::optional<std::string> url_scheme_desktop_entry(const UrlSchemeHandler& handler,
                                                    const std::filesystem::path& executable);

// mimeapps.list text with "<type>=<desktop_id>" as the default in [Default Applications]: an
// existing line for the type is replaced, else the line is added to that section (created at the
// end when missing). Every other line stays byte for byte.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id);

// Why a registration failed: the file or folder that could not be written, and the system's reason.
struct UrlSchemeWriteError {
  std::filesystem::path path;
  std::string reason;
};

// Writes the desktop entry and the default-handler line unless both are already exactly in place.
// True when something was written, false when all was in place. Each file is written whole to a
// sibling and renamed over the target, so a failure never leaves half a file.
std::expected<bool, UrlSchemeWriteError> install_url_scheme_handler(const XdgUserFolders& folders,
                                                                   const UrlSchemeHandler& handler,
                                                                   const std::filesystem::path& executable);

}  // namespace pk::platform
