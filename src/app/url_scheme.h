// Registration of the pelikord: URL scheme for the current user, so that the desktop starts the
// shell with the link as its argument. Done at every normal start (never in an isolated run).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.h"
#include "platform/scheme_handler.h"

namespace pk::app {

// File name of the shell's desktop entry for the scheme (it is not the menu entry of the program:
// it shows in no menu).
inline constexpr const char* kUrlSchemeDesktopId = "app.pelikord.desktop-url-handler.desktop";
// The same entry's id (its file name without ".desktop"): the only entry of the program that is
// installed, which its notifications name as theirs.
inline constexpr const char* kDesktopEntryId = "app.pelikord.desktop-url-handler";
// The name under which the application icon is installed with the scheme's entry; the run-at-login
// entry names it too.
inline constexpr const char* kAppIconName = "app.pelikord.desktop";

// Writes the scheme's desktop entry (with the application icon) and default-handler line for the executable unless they are
// already in place. True when something was written, false when nothing had to be; otherwise the
// failure text "scheme: запись <path> не удалась (<reason>)" naming the file or folder that could not
// be written.
std::expected<bool, std::string> register_url_scheme(const std::filesystem::path& executable,
                                                     const platform::XdgUserFolders& folders);

// The same with the folders of the environment.
std::expected<bool, std::string> register_url_scheme(const std::filesystem::path& executable);

// The private folder (platform::user_private_folder) that holds the icon file of notices.
inline constexpr std::string_view kNoticeIconFolderName = "pelikord-icons";

// The application icon as a file for notices (desktop::NotifierOptions::app_icon_file): nothing
// while the icon is installed under kAppIconName (a normal run installs it with the scheme's
// entry); otherwise, as in an isolated run, the embedded icon written as "<kAppIconName>.png" into
// the private folder kNoticeIconFolderName, and that file's path. Nothing when it cannot be
// written: the notice then names the icon as usual.
std::optional<std::filesystem::path> notice_icon_file(const platform::EnvLookup& env);

// The log line for a registration result: the failure text unchanged, "scheme: pelikord://
// зарегистрирована" when something was written, nothing when all was in place.
std::optional<std::string> url_scheme_log_line(const std::expected<bool, std::string>& result);

}  // namespace pk::app
