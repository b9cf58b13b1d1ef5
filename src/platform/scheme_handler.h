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

// The folders from the environment (platform/known_folders.h: user_data_dir and user_config_dir); the
// error text when no home folder can be found and a default is needed.
std::expected<XdgUserFolders, std::string> xdg_user_folders(
    const std::function<std::optional<std::string>(const std::string&)>& get_env);

struct UrlSchemeHandler {
  std::string scheme;        // "pelikord"
  std::string desktop_id;    // file name of the desktop entry, ending in ".desktop"
  std::string display_name;  // Name= of the entry
  // Icon= of the entry: the name of an icon installed as
  // $XDG_DATA_HOME/icons/hicolor/256x256/apps/<icon_name>.png from icon_png. Empty: no icon.
  std::string icon_name;
  std::string_view icon_png;
};

// Where the icon of a handler named `icon_name` is installed:
// $XDG_DATA_HOME/icons/hicolor/256x256/apps/<icon_name>.png.
std::filesystem::path installed_icon_path(const XdgUserFolders& folders, std::string_view icon_name);

// Whether the text holds a character that the Desktop Entry rules reserve in an Exec argument
// (blank, tab, line feed, " ' \ > < ~ | & ; $ * ? # ( ) `), or is empty: such an argument must be quoted.
bool exec_argument_needs_quotes(std::string_view arg);

// One argument of a desktop entry's Exec line. Quoted only when the Desktop Entry rules require it
// (exec_argument_needs_quotes): some launchers take quotes literally. Inside the double quotes
// '"', '`', '$' and '\' get a backslash, and every backslash is doubled once more for the string
// value; '%' is doubled either way. Nothing when the text holds an ASCII control character, which
// an Exec line cannot carry. Desktop entries are UTF-8: the caller checks that the text is.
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

// Writes the desktop entry, its icon and the default-handler line unless all are already exactly in place.
// True when something was written, false when all was in place. Each file is written whole to a
// sibling and renamed over the target, so a failure never leaves half a file.
std::expected<bool, UrlSchemeWriteError> install_url_scheme_handler(const XdgUserFolders& folders,
                                                                   const UrlSchemeHandler& handler,
                                                                   const std::filesystem::path& executable);

}  // namespace pk::platform
